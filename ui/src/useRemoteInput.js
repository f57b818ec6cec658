import { useCallback, useEffect, useRef } from 'preact/hooks';
import { callCommand } from './bridge.js';
import { buttonName, modifiersOf, toRemotePoint, wheelDelta } from './helpers.js';

function postInput(event) {
  callCommand('send_input', { event }).catch((failure) => console.error('send_input:', failure));
}

// Sends the pointer over the canvas (in the pixels of `frameSize`) and the
// whole window's keys to the partner. Gives the detach of every listener.
export function useRemoteInput(canvasRef, frameSize) {
  const detachRef = useRef(() => {});
  useEffect(() => {
    const canvas = canvasRef.current;
    const pointOf = (event) => {
      const target = canvasRef.current;
      if (!target) return null;
      return toRemotePoint(event.clientX, event.clientY, target.getBoundingClientRect(), frameSize.current);
    };
    const onMouseMove = (event) => {
      const point = pointOf(event);
      if (point) postInput({ MouseMove: point });
    };
    const onButton = (kind) => (event) => {
      const button = buttonName(event.button);
      const point = pointOf(event);
      if (button && point) postInput({ [kind]: { button, x: point.x, y: point.y } });
    };
    const onWheel = (event) => {
      event.preventDefault();
      postInput({ MouseWheel: { delta: wheelDelta(event.deltaY) } });
    };
    const onContextMenu = (event) => event.preventDefault();
    const onKey = (kind) => (event) => {
      event.preventDefault();
      postInput({ [kind]: { key: event.key, modifiers: modifiersOf(event) } });
    };

    const canvasListeners = [
      ['mousemove', onMouseMove],
      ['mousedown', onButton('MouseDown')],
      ['mouseup', onButton('MouseUp')],
      ['wheel', onWheel, { passive: false }],
      ['contextmenu', onContextMenu],
    ];
    const windowListeners = [
      ['keydown', onKey('KeyDown')],
      ['keyup', onKey('KeyUp')],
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
