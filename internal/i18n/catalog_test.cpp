/*
 * Checks the shipped texts, the choice of locale, the fallback chain and the skipping of unusable
 * files. Tests of the catalogs themselves call Build with the embedded files, fixtures added where
 * needed, and name the locale, so the environment plays no part. DetectLocale is tested apart,
 * with a lambda in place of the real environment. The last test calls the free Tf and T, which use
 * the process-wide catalogs and the environment's locale instead.
 */
#include "internal/i18n/catalog.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace torvelin::i18n {
namespace {

// Reads at run time from the directory that the TV_TESTDATA_DIR macro names. CatalogFile holds
// only views, so callers keep the returned string alive until Build has copied the texts.
std::string Fixture(const std::string& name) {
  return testing::ReadFileOrDie(std::string(TV_TESTDATA_DIR) + "/" + name);
}

// The texts other parts of the program print verbatim.
TEST(CatalogTest, ShippedCatalogHoldsTheInterfaceTexts) {
  Catalogs c = Catalogs::Build(EmbeddedCatalogs(), "en-US");
  // Texts are compared whole, with their placeholders and line breaks, so a change of wording in
  // the catalog has to be made here too. Keys that are in the catalog but not in this list go
  // unnoticed.
  const std::map<std::string, std::string> want = {
      {"tray_menu_status_starting", "Status: starting…"},
      {"tray_menu_status_with_dir", "Status: %s  (%s)"},
      {"tray_menu_status_simple", "Status: %s"},
      {"tray_menu_status_pending", " — %d pending"},
      {"tray_menu_open_watched_dir", "Open watched directory"},
      {"tray_menu_open_web", "Open Torvelin"},
      {"tray_menu_pause", "Pause sync"},
      {"tray_menu_resume", "Resume sync"},
      {"tray_menu_daemon_start", "Start daemon"},
      {"tray_menu_daemon_stop", "Stop daemon"},
      {"tray_menu_pause_for", "Pause sync for…"},
      {"tray_menu_pause_for_1h", "1 hour"},
      {"tray_menu_pause_for_4h", "4 hours"},
      {"tray_menu_pause_for_restart", "Until resumed"},
      {"tray_menu_pause_for_custom", "Custom…"},
      {"tray_menu_open_logs", "Open logs"},
      {"tray_menu_open_status_report", "Open status report"},
      {"tray_menu_open_config", "Open config"},
      {"tray_menu_about", "About Torvelin…"},
      {"tray_menu_quit", "Quit Torvelin Tray"},
      {"tray_menu_conflicts_count", "Conflicts (%d)"},
      {"tray_menu_pending_projects_count", "Pending projects (%d)"},
      {"tray_tooltip_starting", "Torvelin — starting up"},
      {"tray_tooltip_with_conflicts", "%s — %d conflict(s)"},
      {"tray_tooltip_open_watched", "Reveal the watched dir in your file manager"},
      {"tray_tooltip_open_web", "Open the local Torvelin dashboard in your default browser"},
      {"tray_tooltip_open_web_unavailable", "The local web UI isn't available — see logs"},
      {"tray_tooltip_pause", "Pause cross-agent sync without stopping the daemon"},
      {"tray_tooltip_daemon_control", "Start or stop the background sync daemon"},
      {"tray_tooltip_pause_for", "Pause sync, auto-resume after a chosen duration"},
      {"tray_tooltip_open_logs", "Reveal the daemon log directory"},
      {"tray_tooltip_open_status_report", "Run `torvelin status` in a new terminal"},
      {"tray_tooltip_open_config", "Open ~/.torvelin/config.toml in your default editor"},
      {"tray_tooltip_quit", "Quit the tray indicator (daemon keeps running)"},
      {"tray_tooltip_conflicts", "Unresolved conflicts"},
      {"tray_tooltip_conflict_slot", "Open this conflict in a terminal"},
      {"tray_tooltip_conflicts_more", "Run `torvelin conflicts list` to see all conflicts"},
      {"tray_tooltip_pending_projects",
       "Project-scope artifacts whose project isn't linked locally yet"},
      {"tray_tooltip_pending_project_slot", "Open a terminal to link this project to a local path"},
      {"tray_tooltip_pending_more", "Run `torvelin pending list` to see all pending projects"},
      {"tray_state_idle", "idle"},
      {"tray_state_active", "active"},
      {"tray_state_paused", "paused"},
      {"tray_state_conflict", "attention"},
      {"tray_state_error", "stopped"},
      {"tray_state_unknown", "unknown"},
      {"tray_prompt_custom_pause", "Pause sync for how long?\n(e.g. 30m, 2h, 1h30m)"},
      {"tray_daemon_start_missing_dir",
       "Torvelin doesn't know which directory to watch yet. Start the daemon once from a "
       "terminal with `torvelin daemon start --dir <path>`, then the tray can stop and start "
       "it."},
      {"tray_about_title", "Torvelin Tray"},
      {"tray_about_body",
       "Torvelin Tray (system-tray status indicator)\n\nDaemon version: %s\n\nQuitting this tray "
       "does NOT stop the daemon. Daemon keeps running until you `torvelin daemon stop` or log "
       "out."},
      {"tray_conflict_more_format", "+ %d more — see `torvelin conflicts list`"},
      {"cmd_tray_installed_format", "tray: installed as %s (target %s)\n"},
      {"cmd_tray_uninstalled_format", "tray: uninstalled (%s)\n"},
  };
  for (const auto& [key, text] : want) {
    SCOPED_TRACE(key);
    EXPECT_EQ(c.T(key), text);
  }
  // Keys whose texts are ours still resolve.
  for (const char* key :
       {"tray_menu_open_web_disabled", "tray_menu_open_web_paused", "tray_pending_more_format"}) {
    // Only the lookup is checked, not the wording: T wraps a key it can't find in these brackets.
    EXPECT_FALSE(c.T(key).starts_with("⟨")) << key;
  }
}

TEST(CatalogTest, DetectLocale) {
  struct Case {
    std::map<std::string, std::string> Env;
    std::string Want;
  };
  // The variables count in the order LC_MESSAGES, LC_ALL, LANG, and one that is empty, C or POSIX
  // passes the choice on to the next. With nl_NL.UTF-8@euro the cut at the first dot takes the
  // @euro along.
  const Case cases[] = {
      {{}, "en-US"},
      {{{"LANG", "de_DE.UTF-8"}}, "de-DE"},
      {{{"LC_MESSAGES", "C"}, {"LANG", "fr_FR"}}, "fr-FR"},
      {{{"LC_MESSAGES", "POSIX"}, {"LC_ALL", ""}, {"LANG", "pt_BR"}}, "pt-BR"},
      {{{"LC_MESSAGES", "it_IT"}, {"LC_ALL", "es_ES"}, {"LANG", "fr_FR"}}, "it-IT"},
      {{{"LC_ALL", "nl_NL.UTF-8@euro"}, {"LANG", "fr_FR"}}, "nl-NL"},
      {{{"LANG", "C.UTF-8"}}, "C"},  // not exactly "C"
      {{{"LANG", "C"}}, "en-US"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Want);
    EXPECT_EQ(DetectLocale([&](const char* name) -> const char* {
                // An unset name gives null, unlike LC_ALL set to an empty text; DetectLocale skips
                // both. The pointer stays good because c.Env outlives the call.
                auto it = c.Env.find(name);
                return it == c.Env.end() ? nullptr : it->second.c_str();
              }),
              c.Want);
  }
}

TEST(CatalogTest, FallsBackThroughLanguageThenEnglishThenMarkedKey) {
  std::string de = Fixture("de.toml");
  // Copied into a vector because the embedded span can't grow. The entry added next views de,
  // which therefore has to live until the last Build.
  std::vector<CatalogFile> files(EmbeddedCatalogs().begin(), EmbeddedCatalogs().end());
  files.push_back({"de.toml", de});

  // de names the fixture itself; de-DE and de-AT can reach it through the part before the dash.
  for (const char* locale : {"de-DE", "de-AT", "de"}) {
    SCOPED_TRACE(locale);
    Catalogs c = Catalogs::Build(files, locale);
    EXPECT_EQ(c.T("tray_menu_pause"), "Synchronisierung pausieren");
    EXPECT_EQ(c.T("tray_menu_quit"), "Quit Torvelin Tray");  // not in de.toml
    EXPECT_EQ(c.T("no_such_key"), "⟨no_such_key⟩");
  }
  // Locales without a catalog of their own or of their language read en-US.
  for (const char* locale : {"fr-FR", "C", "-DE"}) {
    // fr-FR also tries fr. C has no dash and -DE has its dash at position 0, so both skip the
    // language step and go straight to en-US.
    SCOPED_TRACE(locale);
    EXPECT_EQ(Catalogs::Build(files, locale).T("tray_menu_pause"), "Pause sync");
  }
}

TEST(CatalogTest, MalformedCatalogIsSkippedWhole) {
  std::string nested = Fixture("nested.toml"), number = Fixture("number.toml"),
              de = Fixture("de.toml");
  std::vector<CatalogFile> files(EmbeddedCatalogs().begin(), EmbeddedCatalogs().end());
  files.push_back({"xx.toml", nested});
  files.push_back({"yy.toml", number});
  // The array is never closed, so toml::parse throws and DecodeFlat answers false.
  files.push_back({"zz.toml", "not = [toml"});
  files.push_back({".toml", de});   // no locale name
  files.push_back({"de.txt", de});  // not a catalog
  // xx is the locale in use and its file was skipped, so the lookup at the end has to reach en-US.
  Catalogs c = Catalogs::Build(files, "xx");
  EXPECT_FALSE(c.HasLocale("xx"));
  EXPECT_FALSE(c.HasLocale("yy"));
  EXPECT_FALSE(c.HasLocale("zz"));
  // Would be true if .toml had been accepted, since cutting off the suffix leaves an empty name.
  // That file and de.txt carry the same content that loads as de.toml in the test above, so only
  // their names keep them out.
  EXPECT_FALSE(c.HasLocale(""));
  EXPECT_FALSE(c.HasLocale("de"));
  EXPECT_TRUE(c.HasLocale("en-US"));
  EXPECT_EQ(c.T("tray_menu_pause"), "Pause sync");
}

TEST(CatalogTest, TfFormatsTheTextPrintfStyle) {
  // The expected texts are English, so the environment's locale has to lead to en-US. Tf looks the
  // text up with T, then fills it in: the two %s take idle and /home/u/w.
  EXPECT_EQ(Tf("tray_menu_status_with_dir", "idle", "/home/u/w"), "Status: idle  (/home/u/w)");
  EXPECT_EQ(Tf("tray_tooltip_with_conflicts", "Status: attention", 3),
            "Status: attention — 3 conflict(s)");
  EXPECT_EQ(Tf("cmd_tray_installed_format", "autostart entry", "/usr/bin/torvelintray"),
            "tray: installed as autostart entry (target /usr/bin/torvelintray)\n");
  EXPECT_EQ(Tf("tray_conflict_more_format", 4), "+ 4 more — see `torvelin conflicts list`");
  // The wording of this key is fixed here; the test of the shipped texts only checks that it
  // resolves.
  EXPECT_EQ(Tf("tray_pending_more_format", 4), "+ 4 more — see `torvelin pending list`");
  // Too few arguments: the text comes back unformatted instead of failing.
  EXPECT_EQ(Tf("tray_menu_status_with_dir", "idle"), "Status: %s  (%s)");
  // The free T forwards to Catalogs::T, so a missing key is marked the same way.
  EXPECT_EQ(T("missing_key"), "⟨missing_key⟩");
}

}  // namespace
}  // namespace torvelin::i18n
