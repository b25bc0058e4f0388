// Text questions on GTK 3: a GtkDialog with the message, one labelled entry per field and the
// OK button as the default, so Enter confirms and Escape cancels.
#include "platform/ui/gtk_internal.h"
#include "platform/ui/gtk_native.h"

namespace kestrune::ui {

// Runs the dialog modally and copies the entry texts only when the response is OK; any other
// response, including closing the dialog from its frame, leaves the answer default-constructed.
TextPromptAnswer GtkUiApplication::AskForText(const TextPromptRequest& request, Window* owner) {
  main_thread().Require();
  GtkWindow* parent = nullptr;
  if (owner) {
    // An owner that is not a GTK window gives no parent, so the dialog is centred on the screen
    // rather than on that owner.
    if (GtkWidget* native = NativeWindow(*owner)) parent = GTK_WINDOW(native);
  }
  GtkWidget* dialog =
      gtk_dialog_new_with_buttons(request.title.c_str(), parent, GTK_DIALOG_MODAL, request.cancel_caption.c_str(),
                                  GTK_RESPONSE_CANCEL, request.ok_caption.c_str(), GTK_RESPONSE_OK, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_position(GTK_WINDOW(dialog), parent ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);
  GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
  gtk_container_set_border_width(GTK_CONTAINER(content), 8);
  gtk_box_set_spacing(GTK_BOX(content), 6);
  if (!request.message.empty()) {
    GtkWidget* label = gtk_label_new(request.message.c_str());
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(label), 60);
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_box_pack_start(GTK_BOX(content), label, FALSE, FALSE, 0);
  }
  // Kept in field order, so the texts in the answer match request.fields one to one.
  std::vector<GtkWidget*> entries;
  for (const TextField& field : request.fields) {
    if (!field.label.empty()) {
      GtkWidget* label = gtk_label_new(field.label.c_str());
      gtk_label_set_xalign(GTK_LABEL(label), 0);
      gtk_box_pack_start(GTK_BOX(content), label, FALSE, FALSE, 0);
    }
    GtkWidget* entry = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(entry), field.value.c_str());
    gtk_entry_set_visibility(GTK_ENTRY(entry), field.masked ? FALSE : TRUE);
    // Enter in any entry fires the default response set above, which is OK.
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    gtk_box_pack_start(GTK_BOX(content), entry, FALSE, FALSE, 0);
    entries.push_back(entry);
  }
  gtk_widget_show_all(dialog);
  // Focus goes to the first entry only; the others are reached by the usual keyboard navigation.
  if (!entries.empty()) gtk_widget_grab_focus(entries.front());
  TextPromptAnswer answer;
  if (RunModalDialog(dialog) == GTK_RESPONSE_OK) {
    std::vector<std::string> texts;
    texts.reserve(entries.size());
    for (GtkWidget* entry : entries) texts.emplace_back(gtk_entry_get_text(GTK_ENTRY(entry)));
    answer = std::move(texts);
  }
  // The texts were copied into std::string before this, because gtk_entry_get_text returns storage
  // that belongs to the entry and goes with the dialog.
  gtk_widget_destroy(dialog);
  return answer;
}

}  // namespace kestrune::ui
