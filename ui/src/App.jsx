import { useEffect, useRef, useState } from 'preact/hooks';
import { callCommand } from './bridge.js';
import { ConnectionScreen } from './ConnectionScreen.jsx';
import { RemoteView } from './RemoteView.jsx';
import { SharingScreen } from './SharingScreen.jsx';

export const SHARING_POLL_MS = 1000;

// While idle or sharing, asks whether a partner is on this machine's screen:
// one who came through stand-by brings the sharing view up, and the view
// goes once no partner is left. Answers that find the page elsewhere are dropped.
function useSharingWatch(pageState, setPageState) {
  useEffect(() => {
    if (pageState !== 'idle' && pageState !== 'sharing') return undefined;
    const wanted = pageState === 'idle';
    let live = true;
    const timer = setInterval(() => {
      callCommand('is_sharing').then(
        (sharing) => {
          if (live && sharing === wanted) setPageState((now) => (now === pageState ? (sharing ? 'sharing' : 'idle') : now));
        },
        (failure) => console.error('is_sharing:', failure),
      );
    }, SHARING_POLL_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [pageState]);
}

export function App() {
  const [pageState, setPageState] = useState('idle');
  // The user's last stand-by choice outlives each connection view; none until the switch is used.
  const standbyChoice = useRef(null);
  useSharingWatch(pageState, setPageState);

  const onConnect = () => setPageState('connecting');
  const onConnected = (mode) => setPageState(mode);
  const onCancel = () => setPageState('idle');
  // The page goes back at once; the native side's answer changes nothing here.
  const endSession = () => {
    callCommand('disconnect').catch((failure) => console.error('disconnect:', failure));
    setPageState('idle');
  };

  let view;
  if (pageState === 'viewing') view = <RemoteView onDisconnect={endSession} />;
  else if (pageState === 'sharing') view = <SharingScreen onStop={endSession} />;
  else {
    view = (
      <ConnectionScreen
        onConnect={onConnect}
        onConnected={onConnected}
        onCancel={onCancel}
        standbyChoice={standbyChoice}
      />
    );
  }
  return <div class="app">{view}</div>;
}
