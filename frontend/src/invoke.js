// The page's only way into the native core: a script-message handler with reply. The reply is one
// JSON text, {"ok":true,"value":...} or {"ok":false,"error":"..."}, so key order survives.

// Every rejection of `invoke` is a text the views can show as it stands.
export function errorText(error) {
  if (typeof error === 'string') return error;
  if (error instanceof Error || typeof error?.message === 'string') return error.message;
  return String(error);
}

export async function invoke(cmd, args = {}) {
  let answer;
  try {
    const reply = await window.webkit.messageHandlers.pelorin.postMessage({ cmd, args });
    answer = JSON.parse(reply);
  } catch (error) {
    throw errorText(error);
  }
  if (answer?.ok === true) return answer.value;
  throw errorText(answer?.error);
}
