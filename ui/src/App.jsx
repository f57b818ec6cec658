import { useState } from 'preact/hooks';
import { callCommand } from './bridge.js';
import { ConnectionScreen } from './ConnectionScreen.jsx';
import { RemoteView } from './RemoteView.jsx';
import { SharingScreen } from './SharingScreen.jsx';

export function App() {
  const [pageState, setPageState] = useState('idle');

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
  else view = <ConnectionScreen onConnect={onConnect} onConnected={onConnected} onCancel={onCancel} />;
  return <div class="app">{view}</div>;
}
