import { useCallback, useEffect, useRef } from 'preact/hooks';
import { callCommand, SessionGone } from './bridge.js';
import { FRAME_HEADER_SIZE, readFrameHeader, shownSize } from './helpers.js';

const EMPTY_PAUSE_MS = 8;
const FAILURE_PAUSE_MS = 200;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The size the picture area shows pictures at, read afresh for every call
// so it follows the window.
function shownSizeOf(canvas) {
  const area = canvas?.parentElement;
  if (!area) return null;
  return shownSize(area.clientWidth, area.clientHeight, window.devicePixelRatio);
}

// Decodes and draws one reply's picture; resolves to its failure, or null
// once drawn. Never rejects, so a drawing left running cannot go unheard.
async function drawReply(reply, header, canvasRef, frameSize, onDrawn) {
  try {
    frameSize.current = { width: header.width, height: header.height };
    const jpeg = new Blob([new Uint8Array(reply, FRAME_HEADER_SIZE)], { type: 'image/jpeg' });
    const bitmap = await createImageBitmap(jpeg);
    try {
      // Gone once the view is removed: a reply still in flight is not drawn.
      const target = canvasRef.current;
      if (target) {
        // The picture comes at the size it is shown at; the header keeps
        // the partner's own size for the pointer.
        if (target.width !== bitmap.width || target.height !== bitmap.height) {
          target.width = bitmap.width;
          target.height = bitmap.height;
        }
        target.getContext('2d').drawImage(bitmap, 0, 0);
        onDrawn();
      }
    } finally {
      bitmap.close();
    }
    return null;
  } catch (failure) {
    return failure;
  }
}

async function frameLoop(loop, canvasRef, frameSize, onEnded, onDrawn) {
  let knownSeq = 0;
  // Once a picture was drawn, the next call goes out while the following one
  // decodes; pictures are still drawn one at a time, in the order they came.
  let drawnWell = false;
  let drawing = null;
  while (loop.active) {
    try {
      const reply = await callCommand('next_frame', { knownSeq, ...shownSizeOf(canvasRef.current) });
      if (reply.byteLength === 0) {
        await sleep(EMPTY_PAUSE_MS);
        continue;
      }
      const header = readFrameHeader(reply);
      knownSeq = header.seq;
      const earlier = drawing;
      drawing = null;
      const earlierFailure = earlier ? await earlier : null;
      const shown = drawReply(reply, header, canvasRef, frameSize, onDrawn);
      if (drawnWell && !earlierFailure) {
        drawing = shown;
        continue;
      }
      // After a failure, one step at a time again.
      const ownFailure = await shown;
      const failure = earlierFailure ?? ownFailure;
      if (failure) throw failure;
      drawnWell = true;
    } catch (failure) {
      drawnWell = false;
      console.error('next_frame:', failure);
      // next_frame's answer once the partner ended the session or the link was lost.
      if (failure instanceof SessionGone && loop.active) {
        onEnded();
        return;
      }
      await sleep(FAILURE_PAUSE_MS);
    }
  }
}

// Pulls the partner's pictures onto the canvas while the view exists and
// keeps the last header's size in `frameSize`; `onEnded` runs once the
// session is over on the native side, `onDrawn` after each picture drawn.
// Gives the loop's stop.
export function useFrameLoop(canvasRef, frameSize, onEnded, onDrawn) {
  const stopRef = useRef(() => {});
  const onEndedRef = useRef(onEnded);
  onEndedRef.current = onEnded;
  useEffect(() => {
    const loop = { active: true };
    stopRef.current = () => {
      loop.active = false;
    };
    frameLoop(loop, canvasRef, frameSize, () => onEndedRef.current(), onDrawn);
    return () => stopRef.current();
  }, []);
  return useCallback(() => stopRef.current(), []);
}
