/*
 * Asks for a token PIN in a modal GTK dialog with a hidden entry, worded in Simplified Chinese or
 * English by the user's UI language, and returns 0 with the PIN or an error code.
 */
#include "dialog/TokenPinDialog.h"

#include <gtk/gtk.h>

#include "dialog/FoundationLibrary.h"
#include "platform/advapi.h"
#include "platform/kernel.h"

DWORD AskTokenPin(const std::string& tokenLabel, std::string* pin) {
  if (!pin) return static_cast<DWORD>(E_INVALIDARG);
  // Without a display there is no prompt, so the call returns NTE_SILENT_CONTEXT.
  if (!EnsureWindowing()) return static_cast<DWORD>(NTE_SILENT_CONTEXT);
  const bool chinese = GetUserDefaultUILanguage() == LANG_CHINESE_SIMPLIFIED;
  GtkWidget* dialog = gtk_dialog_new_with_buttons(
      chinese ? "令牌 PIN" : "Token PIN", nullptr, GTK_DIALOG_MODAL, chinese ? "取消" : "_Cancel",
      GTK_RESPONSE_CANCEL, chinese ? "确定" : "_OK", GTK_RESPONSE_OK, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_container_set_border_width(GTK_CONTAINER(dialog), 12);

  // The label comes from the token: shown as plain text, made valid UTF-8.
  gchar* label = g_utf8_make_valid(tokenLabel.c_str(), static_cast<gssize>(tokenLabel.size()));
  gchar* prompt = g_strdup_printf(
      chinese ? "请输入令牌“%s”的 PIN：" : "Enter the PIN of the token \"%s\":", label);
  g_free(label);
  GtkWidget* text = gtk_label_new(prompt);
  g_free(prompt);
  GtkWidget* entry = gtk_entry_new();
  gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
  gtk_entry_set_input_purpose(GTK_ENTRY(entry), GTK_INPUT_PURPOSE_PIN);
  // Enter in the entry triggers the default OK response.
  gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
  // At most 255 characters can be typed.
  gtk_entry_set_max_length(GTK_ENTRY(entry), 255);
  GtkWidget* area = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
  gtk_box_set_spacing(GTK_BOX(area), 8);
  gtk_box_pack_start(GTK_BOX(area), text, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(area), entry, FALSE, FALSE, 0);
  gtk_widget_show_all(dialog);

  // Cancel, closing the window or any response other than OK leaves this code and *pin untouched.
  DWORD result = static_cast<DWORD>(SCARD_W_CANCELLED_BY_USER);
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_OK) {
    *pin = gtk_entry_get_text(GTK_ENTRY(entry));
    result = 0;
  }
  // The entry's copy goes before the window does.
  gtk_editable_delete_text(GTK_EDITABLE(entry), 0, -1);
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  return result;
}
