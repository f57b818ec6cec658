import { useEffect, useRef, useState } from 'preact/hooks';
import { callCommand } from './bridge.js';
import { failureText } from './helpers.js';

export const MIN_PASSWORD_LENGTH = 6;
const POLL_INTERVAL_MS = 5000;
const NEED_PASSWORD = 'Сначала задайте пароль доступа';

function listenText(listening, signalingOnline) {
  if (!listening) return 'Подключиться к этой машине нельзя';
  return signalingOnline ? 'Доступен для подключений' : 'Нет связи с сервером, восстанавливаем…';
}

// Background queries only log their failure; the value shown stays.
function query(name, apply) {
  callCommand(name).then(apply, (failure) => console.error(`${name}:`, failure));
}

const onEnter = (action) => (event) => {
  if (event.key === 'Enter') action();
};

// What the view asks for at its creation, then the stand-by state on a
// timer: a listener that ended or a lost server shows within one interval.
function useNativeState() {
  const [sessionId, setSessionId] = useState('...');
  // Unknown (null) until has_password answers.
  const [hasPassword, setHasPassword] = useState(null);
  const [listening, setListening] = useState(false);
  const [signalingOnline, setSignalingOnline] = useState(true);
  // A poll's answer is dropped when the switch changed while it was asked.
  const switched = useRef(0);
  useEffect(() => {
    query('get_session_id', setSessionId);
    query('has_password', setHasPassword);
    query('is_listening', setListening);
    const timer = setInterval(() => {
      query('signaling_online', setSignalingOnline);
      const asked = switched.current;
      query('is_listening', (value) => {
        if (asked === switched.current) setListening(value);
      });
    }, POLL_INTERVAL_MS);
    return () => clearInterval(timer);
  }, []);
  const switchedTo = (value) => {
    switched.current += 1;
    setListening(value);
    // Right after go_online, not a poll later: its client is the one to ask.
    if (value) query('signaling_online', setSignalingOnline);
  };
  return { sessionId, hasPassword, setHasPassword, listening, switchedTo, signalingOnline };
}

// Stand-by: tried once per view as soon as a password is known to be set
// (the first one saved included), unless the user switched it off in an
// earlier view; the switch follows only the answers.
// Called after useNativeState, so at creation its effect runs right after that one.
function useStandby({ hasPassword, listening, switchedTo, standbyChoice, setErrorText }) {
  const goOnlineTried = useRef(false);
  useEffect(() => {
    if (hasPassword !== true || goOnlineTried.current) return;
    goOnlineTried.current = true;
    if (standbyChoice.current === false) return;
    callCommand('go_online').then(
      () => switchedTo(true),
      (failure) => console.error('Режим ожидания не включился:', failure),
    );
  }, [hasPassword]);

  return () => {
    setErrorText(null);
    const [name, next] = listening ? ['go_offline', false] : ['go_online', true];
    callCommand(name).then(
      () => {
        standbyChoice.current = next;
        switchedTo(next);
      },
      (failure) => setErrorText(failureText(failure)),
    );
  };
}

function usePasswordSetup({ setHasPassword, setErrorText }) {
  const [newPassword, setNewPassword] = useState('');
  const [saving, setSaving] = useState(false);
  const savePassword = async () => {
    setSaving(true);
    setErrorText(null);
    try {
      await callCommand('set_password', { password: newPassword });
      setHasPassword(true);
      setNewPassword('');
    } catch (failure) {
      setErrorText(failureText(failure));
    } finally {
      setSaving(false);
    }
  };
  return { newPassword, setNewPassword, saving, savePassword };
}

// One start at a time: `starting` is set at once, not at the next drawing,
// so a second Enter in the same moment sees it.
function useStart({ hasPassword, setErrorText, onConnect, onConnected, onCancel }) {
  const [peerId, setPeerId] = useState('');
  const [peerPassword, setPeerPassword] = useState('');
  const [busy, setBusy] = useState(null);
  const starting = useRef(false);
  const startSession = async (mode) => {
    const partner = peerId.trim();
    if (!partner || starting.current) return;
    if (mode === 'sharing' && hasPassword === false) {
      setErrorText(NEED_PASSWORD);
      return;
    }
    starting.current = true;
    setBusy(mode);
    setErrorText(null);
    onConnect();
    try {
      if (mode === 'viewing') {
        await callCommand('start_viewing', { peerId: partner, password: peerPassword });
      } else {
        await callCommand('share_screen', { peerId: partner });
      }
      setPeerPassword('');
      onConnected(mode);
    } catch (failure) {
      setErrorText(failureText(failure));
      onCancel();
    } finally {
      starting.current = false;
      setBusy(null);
    }
  };
  return { peerId, setPeerId, peerPassword, setPeerPassword, busy, startSession };
}

function OwnNumber({ sessionId }) {
  // Copies what is shown, "..." included; the user is told nothing either way.
  const copySessionId = async () => {
    try {
      await navigator.clipboard.writeText(sessionId);
    } catch (failure) {
      console.error('clipboard:', failure);
    }
  };
  return (
    <div class="your-id">
      <p>Ваш ID:</p>
      <span class="session-id">{sessionId}</span>
      <button type="button" class="copy-btn" onClick={copySessionId}>Копировать</button>
    </div>
  );
}

function StandbySwitch({ listening, signalingOnline, onToggle }) {
  return (
    <label class="listen-toggle">
      <input
        type="checkbox"
        checked={listening}
        onClick={(event) => {
          // The box follows `listening` only, never the click itself.
          event.preventDefault();
          onToggle();
        }}
      />
      <span>{listenText(listening, signalingOnline)}</span>
    </label>
  );
}

function PasswordSetup({ newPassword, setNewPassword, saving, savePassword }) {
  return (
    <div class="set-password">
      <label for="new-password">Пароль доступа к вашему экрану:</label>
      <input
        id="new-password"
        type="password"
        placeholder={`не короче ${MIN_PASSWORD_LENGTH} символов`}
        value={newPassword}
        onInput={(event) => setNewPassword(event.currentTarget.value)}
        onKeyDown={onEnter(savePassword)}
      />
      <button
        type="button"
        class="connect-btn"
        disabled={saving || newPassword.length < MIN_PASSWORD_LENGTH}
        onClick={savePassword}
      >
        {saving ? 'Сохраняем…' : 'Сохранить пароль'}
      </button>
    </div>
  );
}

function PartnerForm({ peerId, setPeerId, peerPassword, setPeerPassword, busy, startSession, hasPassword }) {
  const partnerEmpty = peerId.trim() === '';
  return (
    <div class="connect-to">
      <label for="peer-id">ID собеседника:</label>
      <input
        id="peer-id"
        type="text"
        placeholder="XXX-XXX-XXX"
        maxLength={11}
        value={peerId}
        onInput={(event) => setPeerId(event.currentTarget.value)}
      />
      <label for="peer-password">Его пароль доступа:</label>
      <input
        id="peer-password"
        type="password"
        placeholder="пароль"
        value={peerPassword}
        onInput={(event) => setPeerPassword(event.currentTarget.value)}
        onKeyDown={onEnter(() => startSession('viewing'))}
      />
      <button
        type="button"
        class="connect-btn"
        disabled={busy !== null || partnerEmpty || peerPassword === ''}
        onClick={() => startSession('viewing')}
      >
        {busy === 'viewing' ? 'Подключение…' : 'Смотреть экран'}
      </button>
      <button
        type="button"
        class="share-btn"
        disabled={busy !== null || partnerEmpty || !hasPassword}
        title={hasPassword ? undefined : NEED_PASSWORD}
        onClick={() => startSession('sharing')}
      >
        {busy === 'sharing' ? 'Ждём пароль…' : 'Отдать свой экран'}
      </button>
    </div>
  );
}

export function ConnectionScreen({ onConnect, onConnected, onCancel, standbyChoice }) {
  const [errorText, setErrorText] = useState(null);
  const native = useNativeState();
  const { hasPassword, setHasPassword, listening, switchedTo } = native;
  // Shown as set until the answer says otherwise.
  const passwordSet = hasPassword !== false;
  const toggleListening = useStandby({ hasPassword, listening, switchedTo, standbyChoice, setErrorText });
  const setup = usePasswordSetup({ setHasPassword, setErrorText });
  const start = useStart({ hasPassword, setErrorText, onConnect, onConnected, onCancel });

  return (
    <div class="connection-screen">
      <div class="card">
        <h1>Morvik</h1>
        <OwnNumber sessionId={native.sessionId} />
        {passwordSet && (
          <StandbySwitch listening={listening} signalingOnline={native.signalingOnline} onToggle={toggleListening} />
        )}
        {!passwordSet && <PasswordSetup {...setup} />}
      </div>
      <div class="card">
        <PartnerForm {...start} hasPassword={passwordSet} />
        {errorText && <p class="error">{errorText}</p>}
      </div>
    </div>
  );
}
