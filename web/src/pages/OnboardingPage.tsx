import { useEffect, useState } from 'preact/hooks';
import { getOnboarding } from '../lib/daemon';
import type { OnboardingStep } from '../lib/daemon';
import { Link } from '../nav';
import { PageFrame } from './PageFrame';

const STEPS: Record<string, { title: string; todo: string }> = {
  'install-daemon': { title: 'Install the daemon', todo: 'The daemon is running.' },
  'detect-agents': {
    title: 'Detect your agents',
    todo: 'No agent is in service yet: install Claude Code, Codex or another supported agent, then restart the daemon.',
  },
  'first-sync': {
    title: 'First sync',
    todo: 'Nothing has been imported yet: edit a memory or a skill in one of your agents, or turn fan-out on.',
  },
};

export default function OnboardingPage() {
  const [steps, setSteps] = useState<OnboardingStep[] | null>(null);
  useEffect(() => {
    getOnboarding()
      .then((s) => setSteps(s.steps))
      .catch(() => setSteps([]));
  }, []);
  return (
    <PageFrame title="Getting started">
      {steps === null ? (
        <p class="muted">Loading…</p>
      ) : (
        <ol class="steps">
          {steps.map((s) => {
            const info = STEPS[s.id] ?? { title: s.id, todo: '' };
            return (
              <li key={s.id} data-step={s.id} data-complete={String(s.complete)}>
                <span class={s.complete ? 'done' : 'muted'}>{s.complete ? '✓' : '○'}</span>{' '}
                <strong>{info.title}</strong>
                {s.complete ? (
                  <span class="muted"> — done {new Date(s.completedAt).toLocaleString()}</span>
                ) : (
                  <p class="muted">{info.todo}</p>
                )}
              </li>
            );
          })}
        </ol>
      )}
      <p>
        The fan-out switches are on the <Link href="/">overview</Link>.
      </p>
    </PageFrame>
  );
}
