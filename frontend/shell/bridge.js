// The shell runs this in a script world of its own and in the top frame only, so it is the one
// script that can reach the core's message handler: the page's own scripts cannot, nor can any
// other frame. The page asks with a "pelorin-call" event on its document and gets the core's
// reply text back in a "pelorin-reply" event; both carry JSON texts, the one thing that crosses
// between script worlds unchanged.
(() => {
  const core = window.webkit.messageHandlers.pelorin;
  const answer = (id, outcome) =>
    document.dispatchEvent(
      new CustomEvent('pelorin-reply', { detail: JSON.stringify({ id, ...outcome }) }),
    );
  document.addEventListener('pelorin-call', (event) => {
    let call;
    try {
      call = JSON.parse(event.detail);
    } catch {
      return;
    }
    if (typeof call?.id !== 'number') return;
    // Tells the page that the call was taken.
    event.preventDefault();
    Promise.resolve()
      .then(() => core.postMessage({ cmd: call.cmd, args: call.args }))
      .then(
        (reply) => answer(call.id, { reply }),
        (error) => answer(call.id, { error: String(error?.message ?? error) }),
      );
  });
})();
