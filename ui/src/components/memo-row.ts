// A component that renders again only when `same` says its props changed. For the rows of a long
// list: a refresh hands back the same records as new objects, and drawing a thousand rows anew at
// every tick is what made a busy list stutter.
import { Component, type ComponentChildren, type ComponentType } from "preact";

export function memoRow<P extends object>(render: (props: P) => ComponentChildren, same: (a: P, b: P) => boolean): ComponentType<P> {
  return class MemoRow extends Component<P> {
    shouldComponentUpdate(next: P) {
      return !same(this.props, next);
    }
    render(props: P) {
      return render(props);
    }
  };
}
