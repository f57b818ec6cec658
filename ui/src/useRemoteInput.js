import { useCallback, useEffect, useRef } from 'preact/hooks';
import { callCommand } from './bridge.js';
import { buttonName, modifiersOf, toRemotePoint, wheelDelta } from './helpers.js';

function postInput(event) {
  callCommand('send_input', { event }).catch((failure) => console.error('send_input:', failure));
}

const NO_MODIFIERS = { ctrl: false, alt: false, shift: false, meta: false };

// Sends the pointer over the canvas (in the pixels of `frameSize`) and the
// whole window's keys to the partner. Every press sent is released there:
// a button let go anywhere, the pointer leaving the picture, or the window
// losing the focus (its releases then go elsewhere) ends what is held.
// Gives the detach of every listener.
export function useRemoteInput(canvasRef, frameSize) {
  const detachRef = useRef(() => {});
  useEffect(() => {
    const canvas = canvasRef.current;
    // Button names held on the partner, and the key text each held key code sent.
    const heldButtons = new Set();
    const heldKeys = new Map();
    // The partner's pointer as last sent: a release away from the picture happens there.
    let lastPoint = null;
    const pointOf = (event) => {
      const target = canvasRef.current;
      if (!target) return null;
      return toRemotePoint(event.clientX, event.clientY, target.getBoundingClientRect(), frameSize.current);
    };
    const onMouseMove = (event) => {
      const point = pointOf(event);
      if (!point) return;
      lastPoint = point;
      postInput({ MouseMove: point });
    };
    const release = (button, point) => {
      heldButtons.delete(button);
      postInput({ MouseUp: { button, x: point.x, y: point.y } });
    };
    const onMouseDown = (event) => {
      const button = buttonName(event.button);
      const point = pointOf(event);
      if (!button || !point) return;
      lastPoint = point;
      heldButtons.add(button);
      postInput({ MouseDown: { button, x: point.x, y: point.y } });
    };
    const onMouseUp = (event) => {
      const button = buttonName(event.button);
      if (!button) return;
      if (event.target === canvasRef.current) {
        const point = pointOf(event);
        if (point) release(button, point);
      } else if (heldButtons.has(button)) {
        release(button, lastPoint);
      }
    };
    const releaseButtons = () => {
      for (const button of [...heldButtons]) release(button, lastPoint);
    };
    const releaseAll = () => {
      releaseButtons();
      for (const key of heldKeys.values()) postInput({ KeyUp: { key, modifiers: NO_MODIFIERS } });
      heldKeys.clear();
    };
    const onWheel = (event) => {
      event.preventDefault();
      postInput({ MouseWheel: { delta: wheelDelta(event.deltaY) } });
    };
    const onContextMenu = (event) => event.preventDefault();
    const onKey = (kind) => (event) => {
      event.preventDefault();
      if (kind === 'KeyDown') heldKeys.set(event.code, event.key);
      else heldKeys.delete(event.code);
      postInput({ [kind]: { key: event.key, modifiers: modifiersOf(event) } });
    };

    const canvasListeners = [
      ['mousemove', onMouseMove],
      ['mousedown', onMouseDown],
      ['mouseleave', releaseButtons],
      ['wheel', onWheel, { passive: false }],
      ['contextmenu', onContextMenu],
    ];
    const windowListeners = [
      ['keydown', onKey('KeyDown')],
      ['keyup', onKey('KeyUp')],
      // On the window: a press on the picture may end anywhere, even outside the window.
      ['mouseup', onMouseUp],
      ['blur', releaseAll],
    ];
    for (const [type, listener, options] of canvasListeners) canvas.addEventListener(type, listener, options);
    for (const [type, listener] of windowListeners) window.addEventListener(type, listener);

    let attached = true;
    detachRef.current = () => {
      if (!attached) return;
      attached = false;
      for (const [type, listener, options] of canvasListeners) canvas.removeEventListener(type, listener, options);
      for (const [type, listener] of windowListeners) window.removeEventListener(type, listener);
    };
    return () => detachRef.current();
  }, []);
  return useCallback(() => detachRef.current(), []);
}
