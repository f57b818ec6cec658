export function App() {
  return <div class="app" />;
}
