import { useState } from 'react';

// A stand-in view for RootView's tests: shows its inputs as JSON and each callback as a button.
// A callback's rejection is kept on the element.
export function stub(name) {
  return function Stub(props) {
    const [rejection, setRejection] = useState(null);
    const values = Object.fromEntries(
      Object.entries(props).filter(([, value]) => typeof value !== 'function'),
    );
    const callbacks = Object.entries(props).filter(([, value]) => typeof value === 'function');
    return (
      <div data-testid={name} data-props={JSON.stringify(values)} data-rejection={rejection ?? ''}>
        {callbacks.map(([key, callback]) => (
          <button
            key={key}
            onClick={() => Promise.resolve(callback()).catch(setRejection)}
          >{`${name} ${key}`}</button>
        ))}
      </div>
    );
  };
}
