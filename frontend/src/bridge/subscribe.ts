// Typed subscriptions to the core's and the shell's events: the payload's type follows from
// the event's name. `subscribe` is for code outside React; components use `useBridgeEvent`.
import { useEffect, useLayoutEffect, useRef } from "react";
import { listen } from "./index";
import type { EventName, EventPayloads } from "./events";
import type { Unlisten } from "./types";

export type EventHandler<E extends EventName> = (payload: EventPayloads[E]) => void;

export function subscribe<E extends EventName>(event: E, handler: EventHandler<E>): Promise<Unlisten> {
  return listen<EventPayloads[E]>(event, handler);
}

// Listens while the component is mounted. The latest `handler` gets each event, so the
// subscription is made once per event name, not on every render; a registration that
// finishes after the component left is removed at once. A failed registration goes to
// `onFailure` (when given).
export function useBridgeEvent<E extends EventName>(
  event: E,
  handler: EventHandler<E>,
  onFailure?: (error: unknown) => void,
) {
  const latest = useRef({ handler, onFailure });
  useLayoutEffect(() => {
    latest.current = { handler, onFailure };
  });
  useEffect(() => {
    let gone = false;
    let remove: Unlisten | null = null;
    subscribe(event, (payload) => latest.current.handler(payload)).then(
      (u) => (gone ? u() : (remove = u)),
      (e) => latest.current.onFailure?.(e),
    );
    return () => {
      gone = true;
      remove?.();
    };
  }, [event]);
}
