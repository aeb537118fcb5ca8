import { NotYet, PageFrame } from './PageFrame';

export default function RulesPage() {
  return (
    <PageFrame title="Rules">
      <NotYet what="the sync rules" />
    </PageFrame>
  );
}
