import type { PageProps } from '../routes';
import { NotYet, PageFrame } from './PageFrame';

export default function ConflictDetailPage({ params }: PageProps) {
  return (
    <PageFrame title="Conflict">
      <p class="subject">
        <code>{params['id'] ?? ''}</code>
      </p>
      <NotYet what="a conflict's detail and its analysis" />
    </PageFrame>
  );
}
