import { NotYet, PageFrame } from './PageFrame';

export default function AgentsPage() {
  return (
    <PageFrame title="Agents">
      <NotYet what="the list of agents and their switches" />
    </PageFrame>
  );
}
