import { useRef, useState } from 'preact/hooks';
import { useFrameLoop } from './useFrameLoop.js';
import { useRemoteInput } from './useRemoteInput.js';

export function RemoteView({ onDisconnect }) {
  const canvasRef = useRef(null);
  // The partner's screen size from the last frame header.
  const frameSize = useRef({ width: 0, height: 0 });
  const detachInput = useRemoteInput(canvasRef, frameSize);
  // Nothing may reach the partner after this, not even before the page has
  // re-rendered. A session ended on the other side ends here the same way.
  const disconnect = () => {
    detachInput();
    stopFrames();
    onDisconnect();
  };
  // A host's still screen may give no picture until it changes (on Wayland):
  // the user is told so instead of left before an empty area.
  const [pictured, setPictured] = useState(false);
  const stopFrames = useFrameLoop(canvasRef, frameSize, disconnect, () => setPictured(true));

  return (
    <div class="remote-desktop">
      <div class="toolbar">
        <span class="status">Подключено</span>
        {!pictured && <span class="waiting">Ждём изображение: оно появится, когда экран собеседника изменится</span>}
        <button type="button" onClick={disconnect}>Отключиться</button>
      </div>
      <div class="video-container">
        <canvas ref={canvasRef} tabIndex={0} />
      </div>
    </div>
  );
}
