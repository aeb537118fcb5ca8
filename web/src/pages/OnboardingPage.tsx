import { NotYet, PageFrame } from './PageFrame';

export default function OnboardingPage() {
  return (
    <PageFrame title="Getting started">
      <NotYet what="the onboarding checklist" />
    </PageFrame>
  );
}
