// Calls a native command over the shell's bridge: POST /__ipc/<name> with a
// JSON body. The promise rejects with the failure text as the native side
// sent it, so the views can show it as it is; when the session the call was
// meant for is gone (status 410), with a SessionGone carrying that text.

export class SessionGone {
  constructor(text) {
    this.text = text;
  }

  toString() {
    return this.text;
  }
}

async function failureOf(response, name) {
  if (response.status === 400) return response.text();
  if (response.status === 410) return new SessionGone(await response.text());
  return `${name}: HTTP ${response.status}`;
}

export async function invoke(name, args) {
  let response;
  try {
    response = await fetch(`/__ipc/${encodeURIComponent(name)}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(args),
      cache: 'no-store',
    });
  } catch (error) {
    throw String(error?.message ?? error);
  }
  if (!response.ok) throw await failureOf(response, name);
  const type = response.headers.get('Content-Type') ?? '';
  if (type.startsWith('application/octet-stream')) return response.arrayBuffer();
  return response.json();
}

export function callCommand(name, args = {}) {
  return invoke(name, args);
}
