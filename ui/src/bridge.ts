// The page's only way to reach the shell. The shell injects `window.__TARNIK__` before the page's
// scripts run; everything else in the page goes through the functions below.

export type Unlisten = () => void;

export interface ShellBridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten>;
  emit(event: string, payload?: unknown): Promise<void>;
  setTitle(title: string): Promise<void>;
  startDragging(): Promise<void>;
}

declare global {
  interface Window {
    __TARNIK__?: ShellBridge;
  }
}

// Runs one bridge call so that a missing bridge or a synchronous throw becomes a rejected
// promise: callers only ever deal with promises.
function call<T>(use: (shell: ShellBridge) => Promise<T>): Promise<T> {
  try {
    const shell = window.__TARNIK__;
    if (!shell) return Promise.reject('TARNIK shell bridge is not available');
    return Promise.resolve(use(shell));
  } catch (error) {
    return Promise.reject(error);
  }
}

// What a failed command rejects with when the shell names the reason of the failure: the text as
// it stands, the reason ("group.name") and the values the reason comes with, or null. It reads as
// its text (String(), template literals). A failure without a reason rejects with the text itself.
export interface ReasonedRejection {
  readonly error: string;
  readonly reason: string;
  readonly detail: Readonly<Record<string, unknown>> | null;
}

// Resolves with the command's JSON result; rejects with the command's error text, or with a
// ReasonedRejection when the shell names the reason (src/failure.ts reads either).
export const invoke = <T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> =>
  call((shell) => shell.invoke(command, args) as Promise<T>);

// The handler receives the event's payload itself.
export const listen = (event: string, handler: (payload: unknown) => void): Promise<Unlisten> =>
  call((shell) => shell.listen(event, handler));

export const emit = (event: string, payload?: unknown): Promise<void> => call((shell) => shell.emit(event, payload));

export const setWindowTitle = (title: string): Promise<void> => call((shell) => shell.setTitle(title));

export const startDragging = (): Promise<void> => call((shell) => shell.startDragging());
