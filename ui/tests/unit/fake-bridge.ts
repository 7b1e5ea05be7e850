// A stand-in for the shell's bridge: records every call and lets a test settle commands and
// fire events when it chooses.
import type { ShellBridge, Unlisten } from '../../src/bridge';

export interface Call {
  command: string;
  args: Record<string, unknown>;
  settled: boolean;
  resolve(value?: unknown): void;
  reject(error: unknown): void;
  // Fails the command as the shell does: with its text and, when given, the reason and detail.
  fail(error: string, reason?: string, detail?: Record<string, unknown>): void;
}

// What the injected bridge script rejects a command with when the shell's reply names a reason
// (src/shell/bridge_script.js; shell-bridge.test.ts holds the two to the same reading).
export function shellFailure(error: string, reason: string, detail: Record<string, unknown> | null = null): unknown {
  return Object.freeze({ error, reason, detail, toString: () => error });
}

export interface FakeBridge {
  calls: Call[];
  titles: string[];
  drags: number;
  commands(): string[];
  callsOf(command: string): Call[];
  // The oldest call of `command` that has not been settled yet; fails the test if there is none.
  next(command: string): Call;
  pendingCount(command: string): number;
  fire(event: string, payload?: unknown): void;
  listening(): string[];
}

export function installFakeBridge(): FakeBridge {
  const handlers = new Map<string, Set<(payload: unknown) => void>>();
  const fake: FakeBridge = {
    calls: [],
    titles: [],
    drags: 0,
    commands: () => fake.calls.map((c) => c.command),
    callsOf: (command) => fake.calls.filter((c) => c.command === command),
    next(command) {
      const call = fake.calls.find((c) => c.command === command && !c.settled);
      if (!call) throw new Error(`no pending ${command} call (calls: ${fake.commands().join(', ')})`);
      return call;
    },
    pendingCount: (command) => fake.calls.filter((c) => c.command === command && !c.settled).length,
    fire(event, payload) {
      for (const handler of handlers.get(event) ?? []) handler(payload);
    },
    listening: () => [...handlers.keys()].filter((k) => (handlers.get(k)?.size ?? 0) > 0),
  };
  const bridge: ShellBridge = {
    invoke(command, args = {}) {
      return new Promise((resolve, reject) => {
        const call: Call = {
          command,
          args,
          settled: false,
          resolve(value) {
            call.settled = true;
            resolve(value);
          },
          reject(error) {
            call.settled = true;
            reject(error);
          },
          fail(error, reason, detail) {
            call.reject(reason === undefined ? error : shellFailure(error, reason, detail ?? null));
          },
        };
        fake.calls.push(call);
      });
    },
    listen(event, handler) {
      if (!handlers.has(event)) handlers.set(event, new Set());
      handlers.get(event)!.add(handler);
      const unlisten: Unlisten = () => handlers.get(event)?.delete(handler);
      return Promise.resolve(unlisten);
    },
    emit: () => Promise.resolve(),
    setTitle(title) {
      fake.titles.push(title);
      return Promise.resolve();
    },
    startDragging() {
      fake.drags++;
      return Promise.resolve();
    },
  };
  window.__TARNIK__ = bridge;
  return fake;
}

// Lets every promise continuation that is already queued run.
export async function flush(): Promise<void> {
  for (let i = 0; i < 20; i++) await Promise.resolve();
}
