import { useContext } from 'preact/hooks';
import { SessionContext } from '../session';
import { NotYet, PageFrame } from './PageFrame';

export default function OverviewPage() {
  const who = useContext(SessionContext);
  return (
    <PageFrame title="Overview">
      <dl class="facts">
        <dt>Signed in as</dt>
        <dd>{who?.user ?? ''}</dd>
        <dt>Daemon version</dt>
        <dd>{who?.daemon.version ?? ''}</dd>
      </dl>
      <NotYet what="sync status and activity panels" />
    </PageFrame>
  );
}
