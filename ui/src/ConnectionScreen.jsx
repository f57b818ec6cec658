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

export function ConnectionScreen({ onConnect, onConnected, onCancel, standbyChoice }) {
  const [sessionId, setSessionId] = useState('...');
  const [peerId, setPeerId] = useState('');
  const [peerPassword, setPeerPassword] = useState('');
  const [busy, setBusy] = useState(null);
  const [errorText, setErrorText] = useState(null);
  const [hasPassword, setHasPassword] = useState(true);
  const [newPassword, setNewPassword] = useState('');
  const [saving, setSaving] = useState(false);
  const [listening, setListening] = useState(false);
  const [signalingOnline, setSignalingOnline] = useState(true);
  const goOnlineTried = useRef(false);
  // Set at once, not at the next drawing: a second Enter in the same moment sees it.
  const starting = useRef(false);

  useEffect(() => {
    query('get_session_id', setSessionId);
    query('has_password', setHasPassword);
    query('is_listening', setListening);
    const timer = setInterval(() => query('signaling_online', setSignalingOnline), POLL_INTERVAL_MS);
    return () => clearInterval(timer);
  }, []);

  // Declared after the creation effect, so at creation it runs right after it.
  // Stand-by the user switched off stays off in the next view.
  useEffect(() => {
    if (!hasPassword || goOnlineTried.current) return;
    goOnlineTried.current = true;
    if (standbyChoice.current === false) return;
    callCommand('go_online').then(
      () => setListening(true),
      (failure) => console.error('Режим ожидания не включился:', failure),
    );
  }, [hasPassword]);

  const toggleListening = () => {
    setErrorText(null);
    const [name, next] = listening ? ['go_offline', false] : ['go_online', true];
    callCommand(name).then(
      () => {
        standbyChoice.current = next;
        setListening(next);
      },
      (failure) => setErrorText(failureText(failure)),
    );
  };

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

  const startSession = async (mode) => {
    const partner = peerId.trim();
    if (!partner || starting.current) return;
    if (mode === 'sharing' && !hasPassword) {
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

  // Copies what is shown, "..." included; the user is told nothing either way.
  const copySessionId = async () => {
    try {
      await navigator.clipboard.writeText(sessionId);
    } catch (failure) {
      console.error('clipboard:', failure);
    }
  };

  const onEnter = (action) => (event) => {
    if (event.key === 'Enter') action();
  };

  const partnerEmpty = peerId.trim() === '';

  return (
    <div class="connection-screen">
      <div class="card">
        <h1>Morvik</h1>
        <div class="your-id">
          <p>Ваш ID:</p>
          <span class="session-id">{sessionId}</span>
          <button type="button" class="copy-btn" onClick={copySessionId}>Копировать</button>
        </div>
        {hasPassword && (
          <label class="listen-toggle">
            <input
              type="checkbox"
              checked={listening}
              onClick={(event) => {
                // The box follows `listening` only, never the click itself.
                event.preventDefault();
                toggleListening();
              }}
            />
            <span>{listenText(listening, signalingOnline)}</span>
          </label>
        )}
        {!hasPassword && (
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
        )}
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
        {errorText && <p class="error">{errorText}</p>}
      </div>
    </div>
  );
}
