import type { PageProps } from '../routes';
import { NotYet, PageFrame } from './PageFrame';

export default function RuleDetailPage({ params }: PageProps) {
  return (
    <PageFrame title="Rule">
      <p class="subject">
        <code>{params['id'] ?? ''}</code>
      </p>
      <NotYet what="a rule's detail" />
    </PageFrame>
  );
}
