// A host bridge for tests: records every call and answers from a script that
// the test can change at any time, including answers held back until the
// test releases them.
import type { CommandArgs, HostBridge } from '../host/types';

export type Answer = unknown | ((args: CommandArgs) => unknown);

export interface HeldCall {
  command: string;
  args: CommandArgs;
  resolve: (value: unknown) => void;
  reject: (reason: unknown) => void;
}

export class ScriptedHost implements HostBridge {
  readonly calls: { command: string; args: CommandArgs }[] = [];
  readonly held: HeldCall[] = [];
  private readonly answers = new Map<string, Answer>();
  private readonly holding = new Set<string>();

  answer(command: string, value: Answer): this {
    this.answers.set(command, value);
    return this;
  }

  // Calls of this command stay unanswered until released through `held`.
  hold(command: string, on = true): this {
    if (on) this.holding.add(command);
    else this.holding.delete(command);
    return this;
  }

  callsOf(command: string) {
    return this.calls.filter((c) => c.command === command);
  }

  // The calls after the first `from`, leaving out the status polls when asked.
  commandsSince(from: number, { withPolls = true } = {}) {
    return this.calls
      .slice(from)
      .filter((c) => withPolls || c.command !== 'get_status')
      .map((c) => c.command);
  }

  invoke(command: string, args: CommandArgs): Promise<unknown> {
    this.calls.push({ command, args });
    if (this.holding.has(command)) {
      return new Promise((resolve, reject) => this.held.push({ command, args, resolve, reject }));
    }
    if (!this.answers.has(command)) return Promise.reject(`Unscripted command: ${command}`);
    const answer = this.answers.get(command);
    try {
      return Promise.resolve(typeof answer === 'function' ? (answer as (a: CommandArgs) => unknown)(args) : answer);
    } catch (error) {
      return Promise.reject(error);
    }
  }
}
