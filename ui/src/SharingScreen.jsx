export function SharingScreen({ onStop }) {
  return (
    <div class="sharing-screen">
      <h2>Ваш экран доступен собеседнику</h2>
      <p>Окно можно свернуть — передача продолжится.</p>
      <button type="button" onClick={onStop}>Прекратить</button>
    </div>
  );
}
