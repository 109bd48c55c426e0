// The texts of the network settings pages: titles, forms, messages and
// the format strings the handlers of network.cpp fill in (header only:
// texts, no functions; included by network.cpp alone).
// Returns: nothing; every name here is a text.
#pragma once

static const char NET_TITLE[] = "Network Configuration";
// Each outcome has a title of its own, so a screen reader names it first.
static const char NET_WRONG_TITLE[] = "Wrong password \xE2\x80\x94 Network Configuration";
static const char SAVED_TITLE[] = "Saved \xE2\x80\x94 Network Configuration";
static const char NOT_SAVED_TITLE[] = "Not saved \xE2\x80\x94 Network Configuration";
static const char TOO_MANY_TITLE[] = "Too many tries \xE2\x80\x94 Network Configuration";
static const char REFUSED_TITLE[] = "Refused \xE2\x80\x94 Network Configuration";
static const char LOGIN_REQUIRED_TITLE[] = "Login required \xE2\x80\x94 Network Configuration";
static const char REBOOT_FAILED_TITLE[] = "Reboot failed \xE2\x80\x94 Network Configuration";
static const char PW_CHANGED_TITLE[] = "Password changed \xE2\x80\x94 Network Configuration";
static const char PW_NOT_CHANGED_TITLE[] = "Password not changed \xE2\x80\x94 Network Configuration";
static const char REBOOTING_TITLE[] = "Rebooting";
static const char RESTARTING_TITLE[] = "Restarting\xE2\x80\xA6";

static const char NET_WRONG_MSG[] = "<b>Wrong password.</b> Nothing was changed; try again.";

// What a refused request would have done, for the login-required page.
static const char NOT_SAVED_WHAT[] = "The setting was not saved.";
static const char NOT_REBOOTED_WHAT[] = "The unit was not rebooted.";
static const char PW_NOT_CHANGED_WHAT[] = "The password was not changed.";

#define LOGIN_REQUIRED_FMT                                                               \
    "<b>Login required: nothing was changed.</b> %s Your login has lapsed or ended;\n" \
    "log in again and you are back on the network page."

// The warning stands above the switch it warns about, and the switch
// points at it, so it is read before the box is ticked.
#define NET_FORM                                                                 \
    "\n<p id=\"router-warning\" class=\"warn\">Only ONE unit on a network may have the router\n" \
    "enabled, and it must never be enabled on a managed (customer or office)\n" \
    "network that already has a DHCP server.</p>\n"                             \
    "<form method=\"post\" action=\"/network/save\">\n"                       \
    "<p><label><input type=\"checkbox\" aria-describedby=\"router-warning\" name=\"dhcp_server\" %s>\n" \
    "Enable the DHCP router on this unit</label></p>\n"                         \
    "<p><input type=\"submit\" value=\"Save\"> &nbsp; (saves to config file;\n" \
    "takes effect on next reboot)</p></form>\n"                                 \
    "<form method=\"post\" action=\"/network/reboot\"\n"                        \
    "onsubmit=\"return confirm('Reboot the unit now?');\">\n"                   \
    "<p><button type=\"submit\">Reboot now</button></p></form>\n"

#define NET_PENDING_FMT "\n<p>DHCP router: <b>%s</b></p>"

static const char PASSWORD_HEAD[] = "<h3 id=\"password\">Password</h3>\n";

// The browser checks the length and the repeat before sending, so those
// mistakes leave the form as it was typed; the server's answer to a
// refused change never writes a password back into the page.
static const char PASSWORD_FORM[] =
    "<form method=\"post\" action=\"/network/password\">\n"
    "<p><label for=\"pw-current\">Current password:</label> <input type=\"password\" id=\"pw-current\" "
    "name=\"current\" autocomplete=\"current-password\" required></p>\n"
    "<p><label for=\"pw-new\">New password (at least 8 characters):</label> <input type=\"password\" "
    "id=\"pw-new\" name=\"new\" autocomplete=\"new-password\" minlength=\"8\" required></p>\n"
    "<p><label for=\"pw-again\">New password again:</label> <input type=\"password\" id=\"pw-again\" "
    "name=\"again\" autocomplete=\"new-password\" minlength=\"8\" required></p>\n"
    "<p><input type=\"submit\" value=\"Change password\"></p></form>\n";

// Both password forms check the repeat before sending.
static const char PASSWORD_SAME_SCRIPT[] =
    "<script>\n"
    "(function () {\n"
    "  var fresh = document.getElementById('pw-new'), again = document.getElementById('pw-again');\n"
    "  function same() {\n"
    "    again.setCustomValidity(again.value && again.value !== fresh.value ?\n"
    "                            'The two new passwords differ.' : '');\n"
    "  }\n"
    "  fresh.addEventListener('input', same);\n"
    "  again.addEventListener('input', same);\n"
    "})();\n"
    "</script>\n";

// While the factory password is in force its login opens only this
// form: every unit shares that password, so none keeps it.
static const char CHOOSE_TITLE[] = "Choose this unit's password";
static const char CHOOSE_WHY[] =
    "\n<p>Every unit leaves the factory with the same password, printed in its manuals, so this unit's\n"
    "settings open once it has a password of its own.</p>\n";
#define CHOOSE_FIRST_FMT                                                                 \
    "<b>Nothing was changed: choose this unit's password first.</b> %s The settings open\n" \
    "once it has a password of its own."
// The reason a choice was refused, above the form.
#define CHOOSE_MESSAGE_FMT "\n<p class=\"error\" role=\"alert\">%s</p>"
static const char CHOOSE_FORM[] =
    "<form method=\"post\" action=\"/network/password\">\n"
    "<p id=\"pw-rules\">The password must be at least 8 characters long and must not be the factory\n"
    "password.</p>\n"
    "<p><label for=\"pw-new\">New password:</label> <input type=\"password\" id=\"pw-new\" name=\"new\" "
    "autocomplete=\"new-password\" minlength=\"8\" required aria-describedby=\"pw-rules\" autofocus></p>\n"
    "<p><label for=\"pw-again\">New password again:</label> <input type=\"password\" id=\"pw-again\" "
    "name=\"again\" autocomplete=\"new-password\" minlength=\"8\" required></p>\n"
    "<p><input type=\"submit\" value=\"Save password\"></p></form>\n";

static const char PASSWORD_BY_SERVICE[] =
    "<p>The password is set by the service: the front door service's credential\n"
    "<code>net-password</code> or its environment variable <code>BRINDLET_NET_PASSWORD</code> holds it,\n"
    "so it is changed there.</p>\n";

static const char LOGOUT_FORM[] =
    "<form method=\"post\" action=\"/network/logout\">\n"
    "<p><button type=\"submit\">Log out</button></p></form>\n";

#define REBOOT_AGAIN_FORM                                                     \
    "<form method=\"post\" action=\"/network/reboot\"\n"                     \
    "onsubmit=\"return confirm('Reboot the unit now?');\">"                   \
    "<p><a href='/network'>Back</a> &nbsp; "                                  \
    "<button type=\"submit\">Reboot now</button></p></form>"

#define SAVED_FMT                                                              \
    "<p>Saved. The DHCP router will be <b>%s</b> after the next reboot.</p>"  \
    REBOOT_AGAIN_FORM

static const char CROSS_SITE_BODY[] =
    "<p class=\"error\" role=\"alert\">Refused: this request was sent by a page of another site,\n"
    "not by this unit's own page. Nothing was changed.</p><p><a href='/network'>Back</a></p>";

#define TOO_MANY_FMT                                                                  \
    "<p class=\"error\" role=\"alert\">Too many wrong passwords from this address. "     \
    "Try again in %d %s.</p><p><a href='/network'>Back</a></p>"

// Passwords from other addresses are being checked: this one was not
// looked at and counts as no try at all.
#define CHECKS_FULL_FMT                                                                 \
    "<p class=\"error\" role=\"alert\">The unit is checking other passwords right now; yours was "  \
    "not looked at. Try again in %d %s.</p><p><a href='/network'>Back</a></p>"

static const char SECOND_ROUTER_TITLE[] = "Another DHCP server answers \xE2\x80\x94 Network Configuration";

#define SECOND_ROUTER_FMT                                                                         \
    "<p class=\"error\" role=\"alert\"><b>Not saved: a DHCP server already answers on this "         \
    "network, at %s.</b> A second DHCP router would hand out addresses that clash with it; only one " \
    "unit on a network may be the router.</p>\n"                                                      \
    "<p>Enable the router on this unit only if that server is being taken away.</p>\n" CONFIRM_FORM

// An interface that cannot be asked (missing, down) cannot hold a second
// server either; the save goes on and the page says what was not known.
#define NOT_ASKED_FMT                                                                           \
    "<p class=\"warn\">This unit could not ask the network whether another DHCP server answers "   \
    "there (%s). Only one unit on a network may be the DHCP router.</p>"

// The explicit second step: the same change again, marked as confirmed.
#define CONFIRM_FORM                                                                      \
    "<form method=\"post\" action=\"/network/save\">\n"                                    \
    "<input type=\"hidden\" name=\"dhcp_server\" value=\"on\">"                           \
    "<input type=\"hidden\" name=\"confirm\" value=\"second-router\">\n"                  \
    "<p><a href='/network'>Cancel</a> &nbsp; "                                             \
    "<button type=\"submit\">Enable the DHCP router anyway</button></p></form>"

// The file was replaced, so the change is in force; only the flush of
// its folder failed, and a power cut soon after might undo it.
static const char UNCONFIRMED_NOTE[] =
    "<p class=\"warn\">The unit could not confirm that the change reached its storage: should it\n"
    "lose power in the next minutes, check the setting again after it is back.</p>";

static const char NOT_SAVED_BODY[] =
    "<p class=\"error\" role=\"alert\">The setting was <b>not saved</b>: the settings file "
    "could not be written, so the DHCP router setting stays as it was.</p><p><a href='/network'>Back</a></p>";

// Until the reboot command has been accepted the page claims no reboot;
// its script swaps in the second line (and title) once it has been.
static const char RESTARTING_BODY[] =
    "<p id=\"reboot-claim\">Restarting\xE2\x80\xA6 the reboot is being asked of the unit.</p>";
static const char REBOOTING_BODY[] =
    "<p id=\"reboot-claim\">The unit is rebooting now. This page will not respond until it is back up.</p>";
static const char REBOOTING_TEXT[] =
    "The unit is rebooting now. This page will not respond until it is back up.";

// The page remembers the boot it was made in and how long ago the reboot
// was asked for. Only an answer from another boot means the unit really
// restarted; an answer from the same boot says how the reboot went.
#define REBOOT_WATCH_FMT                                                                  \
    "\n<p id=\"reboot-progress\" role=\"status\">This page checks the unit every few seconds and opens the\n" \
    "status page once it has restarted.</p>\n<p><a href='/status'>Open the status page</a></p>\n" \
    "<script>\n"                                                                          \
    "(function () {\n"                                                                    \
    "  var boot = '%s', t0 = Date.now() - %lld;\n"                                        \
    "  function later() { setTimeout(poll, 3000); }\n"                                    \
    "  function poll() {\n"                                                               \
    "    fetch('/network/reboot-state', {cache: 'no-store'}).then(function (r) {\n"      \
    "      return r.ok ? r.json() : null;\n"                                              \
    "    }).then(function (s) {\n"                                                        \
    "      if (!s) later();\n"                                                            \
    "      else if (s.boot !== boot || (!boot && s.reboot === 'none'))\n"                 \
    "        location.replace('/status?restarted=' +\n"                                   \
    "                         Math.max(1, Math.round((Date.now() - t0) / 1000)));\n"      \
    "      else if (s.reboot === 'failed') location.replace('/network/rebooting');\n"     \
    "      else if (s.reboot === 'accepted' && document.title !== '%s') {\n"              \
    "        document.title = '%s';\n"                                                    \
    "        document.getElementById('reboot-claim').textContent = '%s';\n"               \
    "        later();\n"                                                                  \
    "      }\n"                                                                           \
    "      else if (s.reboot === 'none')\n"                                               \
    "        document.getElementById('reboot-progress').textContent =\n"                  \
    "          'The unit answers again but has not restarted: its reboot did not take place.';\n" \
    "      else later();\n"                                                               \
    "    }, later);\n"                                                                    \
    "  }\n"                                                                               \
    "  later();\n"                                                                        \
    "})();\n"                                                                             \
    "</script>"

static const char REBOOT_CMD_FAILED_BODY[] =
    "<p class=\"error\" role=\"alert\"><b>The unit did not restart: the reboot command failed.</b> It keeps\n"
    "running as it was. Try again with the button below.</p>" REBOOT_AGAIN_FORM
    "<p>If it fails again, restart the unit by the unit service procedure (SSH or serial console),\n"
    "or power-cycle it.</p><p><a href='/status'>Open the status page</a></p>";

static const char REBOOT_FAILED_BODY[] =
    "<p class=\"error\" role=\"alert\">The unit could not start the reboot and keeps running. "
    "Please try again.</p>"
    "<p><a href='/network'>Back</a></p>";

static const char LOGGED_OUT_TITLE[] = "Logged out \xE2\x80\x94 Network Configuration";
static const char LOGGED_OUT_MSG[] = "You are logged out.";

#define PW_CHANGED_TEXT                                                                          \
    "\n<p class=\"done\" role=\"status\">The password was changed. Every other login has ended; this\n" \
    "browser stays logged in.</p>"
static const char PW_CHANGED_NOTE[] = PW_CHANGED_TEXT;
static const char PW_UNCONFIRMED_NOTE[] =
    PW_CHANGED_TEXT "\n<p class=\"warn\">The unit could not confirm that the new password reached its storage:\n"
    "should it lose power in the next minutes, the old password may be back in force.</p>";

// The reason stands by the form it is about; on a phone that is below the
// fold, so the page opens there.
#define PW_NOT_CHANGED_WORDS "<b>The password was not changed:</b> %s"
#define PW_NOT_CHANGED_FMT                                                      \
    "<p id=\"password-msg\" class=\"error\" role=\"alert\">" PW_NOT_CHANGED_WORDS "</p>\n" \
    "<script>document.getElementById('password-msg').scrollIntoView();</script>\n"

static const char PW_BUSY[] = "busy";
static const char PW_WRONG_CURRENT[] = "the current password is wrong.";
static const char PW_DIFFER[] = "the two new passwords differ.";
static const char PW_SHORT[] = "the new password is shorter than 8 characters.";
static const char PW_FACTORY_SAME[] = "the new password is the factory password, which every unit shares.";
static const char PW_CHOSEN_MEANWHILE[] =
    "<b>The password was not changed:</b> this unit's own password was chosen meanwhile. Log in with it.";
static const char PW_NOT_WRITTEN[] =
    "the password file could not be written, so the old password stays in force.";
static const char PW_UNREADABLE_TITLE[] = "Password unreadable \xE2\x80\x94 Network Configuration";
static const char PW_UNREADABLE_HEAD[] =
    "<b>The stored password cannot be read</b>, so no password given on this page is accepted.\n"
    "To recover, remove the file <code>";
static const char PW_UNREADABLE_TAIL[] =
    "</code> through the unit service procedure (SSH or serial console): the factory password is\n"
    "then in force until you set your own. The password in the environment variable\n"
    "<code>BRINDLET_NET_PASSWORD</code> of the front door service works meanwhile.";
static const char PW_BY_SERVICE[] =
    "the password is set by the service (its credential net-password or its variable BRINDLET_NET_PASSWORD).";
