import type { PageProps } from '../routes';
import { NotYet, PageFrame } from './PageFrame';

export default function AgentDetailPage({ params }: PageProps) {
  return (
    <PageFrame title="Agent">
      <p class="subject">
        <code>{params['id'] ?? ''}</code>
      </p>
      <NotYet what="an agent's details" />
    </PageFrame>
  );
}
