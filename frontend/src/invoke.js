// The page's only way into the native core. The shell's bridge script (shell/bridge.js) listens in
// a script world of its own: the page posts {cmd, args} to it as a "pelorin-call" event and gets
// the core's reply in a "pelorin-reply" event. The reply is one JSON text, {"ok":true,"value":...}
// or {"ok":false,"error":"..."}, so key order survives.

// Every rejection of `invoke` is a text the views can show as it stands.
export function errorText(error) {
  if (typeof error === 'string') return error;
  if (error instanceof Error || typeof error?.message === 'string') return error.message;
  return String(error);
}

let lastCall = 0;
const waiting = new Map();

document.addEventListener('pelorin-reply', (event) => {
  let outcome;
  try {
    outcome = JSON.parse(event.detail);
  } catch {
    return;
  }
  const call = waiting.get(outcome?.id);
  if (!call) return;
  waiting.delete(outcome.id);
  if ('error' in outcome) call.reject(outcome.error);
  else call.resolve(outcome.reply);
});

function post(message) {
  return new Promise((resolve, reject) => {
    const id = ++lastCall;
    const detail = JSON.stringify({ id, ...message });
    waiting.set(id, { resolve, reject });
    const event = new CustomEvent('pelorin-call', { detail, cancelable: true });
    // The bridge takes a call by cancelling its event.
    if (document.dispatchEvent(event)) {
      waiting.delete(id);
      reject(new Error('No bridge to the core'));
    }
  });
}

export async function invoke(cmd, args = {}) {
  let answer;
  try {
    const reply = await post({ cmd, args });
    answer = JSON.parse(reply);
  } catch (error) {
    throw errorText(error);
  }
  if (answer?.ok === true) return answer.value;
  throw errorText(answer?.error);
}
