import { NotYet, PageFrame } from './PageFrame';

export default function BranchesPage() {
  return (
    <PageFrame title="Conversation branches">
      <NotYet what="conversation branches and forks" />
    </PageFrame>
  );
}
