import { NotYet, PageFrame } from './PageFrame';

export default function PairingPage() {
  return (
    <PageFrame title="Pairing">
      <NotYet what="pairing with the remote service" />
    </PageFrame>
  );
}
