// The page's only way to reach the shell.
type Unlisten = () => void;
interface ShellBridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten>;
  emit(event: string, payload?: unknown): Promise<void>;
  setTitle(title: string): Promise<void>;
}
declare global {
  interface Window { __TARNIK__: ShellBridge }
}
const shell = (): ShellBridge => window.__TARNIK__;
export const invoke = <T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> =>
  shell().invoke(command, args) as Promise<T>;
export const listen = (event: string, handler: (payload: unknown) => void): Promise<Unlisten> => shell().listen(event, handler);
export const setWindowTitle = (title: string): Promise<void> => shell().setTitle(title);
