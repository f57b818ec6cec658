import { useEffect, useRef } from 'preact/hooks';
import { callCommand } from './bridge.js';
import { FRAME_HEADER_SIZE, buttonName, modifiersOf, readFrameHeader, toRemotePoint, wheelDelta } from './helpers.js';

const EMPTY_PAUSE_MS = 8;
const FAILURE_PAUSE_MS = 200;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function postInput(event) {
  callCommand('send_input', { event }).catch((failure) => console.error('send_input:', failure));
}

export function RemoteView({ onDisconnect }) {
  const canvasRef = useRef(null);
  const detachRef = useRef(() => {});

  useEffect(() => {
    const canvas = canvasRef.current;
    const view = { knownSeq: 0, frameSize: { width: 0, height: 0 }, pollActive: true };

    const frameLoop = async () => {
      while (view.pollActive) {
        try {
          const reply = await callCommand('next_frame', { knownSeq: view.knownSeq });
          if (reply.byteLength === 0) {
            await sleep(EMPTY_PAUSE_MS);
            continue;
          }
          const header = readFrameHeader(reply);
          view.knownSeq = header.seq;
          view.frameSize = { width: header.width, height: header.height };
          const jpeg = new Blob([new Uint8Array(reply, FRAME_HEADER_SIZE)], { type: 'image/jpeg' });
          const bitmap = await createImageBitmap(jpeg);
          try {
            // Gone once the view is removed: a reply still in flight is not drawn.
            const target = canvasRef.current;
            if (target) {
              if (target.width !== header.width || target.height !== header.height) {
                target.width = header.width;
                target.height = header.height;
              }
              target.getContext('2d').drawImage(bitmap, 0, 0);
            }
          } finally {
            bitmap.close();
          }
        } catch (failure) {
          console.error('next_frame:', failure);
          await sleep(FAILURE_PAUSE_MS);
        }
      }
    };

    const pointOf = (event) => {
      const target = canvasRef.current;
      if (!target) return null;
      return toRemotePoint(event.clientX, event.clientY, target.getBoundingClientRect(), view.frameSize);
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
    const onMouseDown = onButton('MouseDown');
    const onMouseUp = onButton('MouseUp');
    const onWheel = (event) => {
      event.preventDefault();
      postInput({ MouseWheel: { delta: wheelDelta(event.deltaY) } });
    };
    const onContextMenu = (event) => event.preventDefault();
    const onKey = (kind) => (event) => {
      event.preventDefault();
      postInput({ [kind]: { key: event.key, modifiers: modifiersOf(event) } });
    };
    const onKeyDown = onKey('KeyDown');
    const onKeyUp = onKey('KeyUp');

    const canvasListeners = [
      ['mousemove', onMouseMove],
      ['mousedown', onMouseDown],
      ['mouseup', onMouseUp],
      ['wheel', onWheel, { passive: false }],
      ['contextmenu', onContextMenu],
    ];
    const windowListeners = [
      ['keydown', onKeyDown],
      ['keyup', onKeyUp],
    ];
    for (const [type, listener, options] of canvasListeners) canvas.addEventListener(type, listener, options);
    for (const [type, listener] of windowListeners) window.addEventListener(type, listener);

    let attached = true;
    detachRef.current = () => {
      if (!attached) return;
      attached = false;
      view.pollActive = false;
      for (const [type, listener, options] of canvasListeners) canvas.removeEventListener(type, listener, options);
      for (const [type, listener] of windowListeners) window.removeEventListener(type, listener);
    };

    frameLoop();
    return () => detachRef.current();
  }, []);

  // Nothing may reach the partner after this click, not even before the
  // page has re-rendered.
  const disconnect = () => {
    detachRef.current();
    onDisconnect();
  };

  return (
    <div class="remote-desktop">
      <div class="toolbar">
        <span class="status">Подключено</span>
        <button type="button" onClick={disconnect}>Отключиться</button>
      </div>
      <div class="video-container">
        <canvas ref={canvasRef} tabIndex={0} />
      </div>
    </div>
  );
}
