// Pure pieces of the remote view, kept free of the DOM so they test alone.

export const FRAME_HEADER_SIZE = 16;

// Pointer position to a pixel of the partner's frame; null while there is no
// frame or no box to map through. Not clamped: the far edge gives the size.
export function toRemotePoint(clientX, clientY, box, frameSize) {
  if (!box || !frameSize) return null;
  if (frameSize.width === 0 || frameSize.height === 0) return null;
  if (box.width === 0 || box.height === 0) return null;
  return {
    x: Math.round(((clientX - box.left) / box.width) * frameSize.width),
    y: Math.round(((clientY - box.top) / box.height) * frameSize.height),
  };
}

const BUTTONS = ['Left', 'Middle', 'Right'];

export function buttonName(button) {
  return BUTTONS[button] ?? null;
}

export function modifiersOf(event) {
  return { ctrl: event.ctrlKey, alt: event.altKey, shift: event.shiftKey, meta: event.metaKey };
}

// A turn down (positive deltaY) scrolls the partner down: -1.
export function wheelDelta(deltaY) {
  if (deltaY > 0) return -1;
  if (deltaY < 0) return 1;
  return 0;
}

// The 16-byte little-endian header of a frame reply. The sequence number
// stays a Number: it goes back in the next call's JSON, where a BigInt throws.
export function readFrameHeader(buffer) {
  if (buffer.byteLength < FRAME_HEADER_SIZE) {
    throw new Error(`frame reply of ${buffer.byteLength} bytes is shorter than its header`);
  }
  const view = new DataView(buffer, 0, FRAME_HEADER_SIZE);
  return {
    seq: view.getUint32(4, true) * 0x1_0000_0000 + view.getUint32(0, true),
    width: view.getUint32(8, true),
    height: view.getUint32(12, true),
  };
}

// Line breaks and other control characters read as a space; the marks that
// turn the direction of text go. A partner's or server's words reach the
// user inside these texts, and with them could make a message read as
// something else.
const CONTROL = /[\p{Cc}\u2028\u2029]/gu;
const DIRECTION = /[\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/gu;

export function shownText(text) {
  return text.replace(CONTROL, ' ').replace(DIRECTION, '');
}

export function failureText(failure) {
  return shownText(typeof failure === 'string' ? failure : String(failure?.message ?? failure));
}

// The picture area's size in device pixels, for next_frame to scale the
// picture to; nothing while the area has no size.
export function shownSize(cssWidth, cssHeight, pixelRatio) {
  const ratio = pixelRatio > 0 ? pixelRatio : 1;
  const width = Math.round(cssWidth * ratio);
  const height = Math.round(cssHeight * ratio);
  if (!(width > 0 && height > 0)) return null;
  return { width, height };
}
