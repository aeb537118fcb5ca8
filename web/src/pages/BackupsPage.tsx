import { NotYet, PageFrame } from './PageFrame';

export default function BackupsPage() {
  return (
    <PageFrame title="Native backups">
      <NotYet what="native backups of the agents' folders" />
    </PageFrame>
  );
}
