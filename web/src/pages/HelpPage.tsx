import { PageFrame } from './PageFrame';

export default function HelpPage() {
  return (
    <PageFrame title="Help">
      <h2>What this is</h2>
      <p>
        This dashboard belongs to the Torvelin daemon running on this computer. It shows and changes what the daemon
        keeps in step between your coding agents: memories, skills, MCP-server settings and conversations.
      </p>
      <h2>Signing in</h2>
      <p>
        The dashboard has no password. Run <code>torvelin web open</code> to open it in your browser, or{' '}
        <code>torvelin web issue-token</code> to print a one-time address to paste into a browser on this computer.
        Each address works once and for one minute; the session it starts lasts a day or until the daemon restarts.
      </p>
      <p>
        The dashboard's address changes with every run of the daemon; <code>torvelin web port</code> prints the port it
        listens on now.
      </p>
      <h2>Signing out</h2>
      <p>
        <strong>Sign out</strong> in the top bar ends the session in this browser. <code>torvelin web revoke-sessions</code>{' '}
        ends every session at once.
      </p>
      <h2>The command line</h2>
      <p>
        Everything here can also be done with the <code>torvelin</code> command: <code>torvelin status</code> shows what
        the daemon is doing and <code>torvelin help</code> lists the commands.
      </p>
    </PageFrame>
  );
}
