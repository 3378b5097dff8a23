// The real agent CLIs that scripts/install-agent-clis.sh installs into
// .agent-clis/ (or the folder ZUV_AGENT_CLIS_DIR names, to try other
// versions), where each runs, and how to point each at the fake model API.
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { homedir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const repoRoot = fileURLToPath(new URL('../../', import.meta.url));
export const CLIS_DIR = process.env.ZUV_AGENT_CLIS_DIR
  ? path.resolve(process.env.ZUV_AGENT_CLIS_DIR)
  : path.join(repoRoot, '.agent-clis');
export const BIN = path.join(CLIS_DIR, 'node_modules', '.bin');
export const required = process.env.ZUV_REQUIRE_REAL_CLIS === '1';
export const INSTALL_HINT = `run scripts/install-agent-clis.sh${process.env.ZUV_AGENT_CLIS_DIR ? ` with ZUV_AGENT_CLIS_DIR=${CLIS_DIR}` : ''}`;

// Where the tests' folders go: not the system's temporary folder, where a CLI
// may refuse to keep what it needs (Codex makes no helper programs under it,
// and its patch tool then cannot write), and not inside this checkout, where
// git, Claude Code and Codex would take the checkout's repository and
// instructions for the test's own.
const PLACES = path.join(homedir(), '.cache', 'zuv-real-cli-tests');

// A fresh folder for one test, removed when the test `t` ends: `home` and a
// temporary folder beside it for the CLIs, and the environment that gives
// them those. git looks for no repository above the folder.
export function cliPlace(t, prefix) {
  mkdirSync(PLACES, { recursive: true });
  const dir = mkdtempSync(path.join(PLACES, prefix));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const home = path.join(dir, 'home');
  const tmp = path.join(dir, 'tmp');
  mkdirSync(home);
  mkdirSync(tmp);
  const env = { HOME: home, TMPDIR: tmp, TMP: tmp, TEMP: tmp, GIT_CEILING_DIRECTORIES: PLACES };
  return { dir, home, env };
}

// The permissions file the worker writes before an implementing turn (the
// tools that matter here).
export const PERMISSIONS = { permissions: { allow: ['Edit', 'Write', 'MultiEdit', 'Read', 'Grep', 'Glob', 'Bash'], deny: [] } };

// No vendor's credentials, settings or endpoints from the calling
// environment reach the CLIs.
export function cleanEnv() {
  const env = {};
  for (const [k, v] of Object.entries(process.env)) {
    if (!/^(ANTHROPIC|CLAUDE|OPENAI|CODEX|GEMINI|GOOGLE)_|^IS_SANDBOX$/.test(k)) env[k] = v;
  }
  return env;
}

// Per CLI: the binary and the environment that points it at the fake API,
// in a home folder of its own, with telemetry and update checks off.
export const CLIS = {
  claude: {
    bin: 'claude',
    env(home, url) {
      return {
        ZUV_CLAUDE_BIN: path.join(BIN, 'claude'),
        ANTHROPIC_BASE_URL: url,
        ANTHROPIC_API_KEY: 'sk-ant-fake',
        DISABLE_TELEMETRY: '1',
        DISABLE_ERROR_REPORTING: '1',
        DISABLE_AUTOUPDATER: '1',
        CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1',
        // Two retries of a failed request instead of ten with backoff.
        CLAUDE_CODE_MAX_RETRIES: '2',
        // Trusting turns as root (this machine, CI) need it; the refusal
        // without it has a test of its own.
        IS_SANDBOX: '1',
      };
    },
    // A login with a subscription instead of an API key: the CLI then reads
    // the subscription's usage limits from the API's answers.
    subscriptionEnv: { CLAUDE_CODE_OAUTH_TOKEN: 'sk-ant-oat01-fake', ANTHROPIC_API_KEY: '' },
  },
  codex: {
    bin: 'codex',
    env(home, url) {
      const codexHome = path.join(home, '.codex');
      mkdirSync(codexHome, { recursive: true });
      writeFileSync(
        path.join(codexHome, 'config.toml'),
        `openai_base_url = "${url}/v1"\ncheck_for_update_on_startup = false\n\n[analytics]\nenabled = false\n\n` +
          // The plugin catalogue is fetched from the vendor's git repository.
          `[features]\nplugins = false\nremote_plugin = false\n`,
      );
      return { ZUV_CODEX_BIN: path.join(BIN, 'codex'), CODEX_HOME: codexHome, OPENAI_API_KEY: 'sk-fake' };
    },
  },
  gemini: {
    bin: 'gemini',
    env(home, url) {
      mkdirSync(path.join(home, '.gemini'), { recursive: true });
      // The base URL variable alone selects a "gateway" login that headless
      // mode refuses ("Invalid auth method selected"); the API key login is
      // chosen in the settings.
      const settings = {
        security: { auth: { selectedType: 'gemini-api-key' } },
        privacy: { usageStatisticsEnabled: false },
        telemetry: { enabled: false },
        general: { enableAutoUpdate: false, enableAutoUpdateNotification: false },
      };
      writeFileSync(path.join(home, '.gemini', 'settings.json'), JSON.stringify(settings));
      return { ZUV_GEMINI_BIN: path.join(BIN, 'gemini'), GEMINI_API_KEY: 'fake-key', GOOGLE_GEMINI_BASE_URL: url };
    },
  },
};

