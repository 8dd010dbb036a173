// The page's side of the bridge for test pages and the benchmark, as the real page's invoke does
// it: `post(message, on)` sends a call event (on `on`, the document by default) and gives the
// reply text, rejecting with "not taken" when no bridge script took it; `invoke(cmd, args)`
// resolves with the value or rejects with the error text.
#pragma once

namespace pelorin_agent::testing {

inline constexpr const char* kBridgeCalls = R"(
let calls = 0;
const waiting = new Map();
document.addEventListener('pelorin-reply', (event) => {
  const outcome = JSON.parse(event.detail);
  const call = waiting.get(outcome.id);
  waiting.delete(outcome.id);
  if ('error' in outcome) call.reject(outcome.error); else call.resolve(outcome.reply);
});
function post(message, on = document) {
  return new Promise((resolve, reject) => {
    const id = ++calls;
    waiting.set(id, {resolve, reject});
    const event = new CustomEvent('pelorin-call',
                                  {detail: JSON.stringify({id, ...message}), cancelable: true});
    if (on.dispatchEvent(event)) {
      waiting.delete(id);
      reject('not taken');
    }
  });
}
async function invoke(cmd, args) {
  const answer = JSON.parse(await post({cmd, args}));
  if (answer.ok) return answer.value;
  throw answer.error;
}
)";

}  // namespace pelorin_agent::testing
