// A scripted core for the views' tests: each command answers from a queue of results, the last one
// repeating. A result is a value, a Rejection, or a Deferred that the test settles itself.

export class Rejection {
  constructor(error) {
    this.error = error;
  }
}

export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// Makes `invoke` (a vi.fn) answer from `table` (command name to list of results).
export function scriptCommands(invoke, table) {
  const answers = Object.fromEntries(Object.entries(table).map(([cmd, list]) => [cmd, [...list]]));
  invoke.mockImplementation((cmd) => {
    const queue = answers[cmd];
    if (!queue) return Promise.reject(`Command ${cmd} not found`);
    const next = queue.length > 1 ? queue.shift() : queue[0];
    if (next instanceof Rejection) return Promise.reject(next.error);
    if (next?.promise) return next.promise;
    return Promise.resolve(next);
  });
}

export function callsOf(invoke, cmd) {
  return invoke.mock.calls.filter(([name]) => name === cmd).length;
}

// The command names in the order they were called.
export function commandOrder(invoke) {
  return invoke.mock.calls.map(([name]) => name);
}
