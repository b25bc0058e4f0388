// The find dialog on GTK 3: a modeless dialog over its owner with the text, "Match case", the
// direction (Up / Down, down first) and "Find Next"; Enter in the text finds too. The dialog
// is hidden, not destroyed, when closed, so it keeps its text for the next time.
#include "platform/glib/glib_ptr.h"
#include "platform/ui/gtk_internal.h"
#include "platform/ui/gtk_native.h"

namespace kestrune::ui {

namespace {

// Custom response id for Find Next; GTK's predefined responses are negative, so a positive id
// cannot collide with them.
constexpr gint kResponseFindNext = 1;

// Builds its widgets once in the constructor and then only hides and shows them; the signal
// handlers carry this and are disconnected in the destructor before the widget is destroyed, so no
// callback reaches a freed dialog.
class GtkFindDialog final : public FindDialog {
 public:
  GtkFindDialog(Window& owner, FindDialogEvents& events) : events_(events) {
    GtkWidget* parent = NativeWindow(owner);
    // DESTROY_WITH_PARENT ties the dialog's life to the owner's native window; with no native
    // window it has no parent at all.
    dialog_ = platform::GObjectPtr<GtkWidget>::RefSink(
        gtk_dialog_new_with_buttons("Find", parent ? GTK_WINDOW(parent) : nullptr, GTK_DIALOG_DESTROY_WITH_PARENT,
                                    "_Cancel", GTK_RESPONSE_CLOSE, "_Find Next", kResponseFindNext, nullptr));
    // Together with activates-default on the entry, this makes Enter in the text act as Find Next.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog_.get()), kResponseFindNext);
    GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(dialog_.get()));
    GtkWidget* grid = gtk_grid_new();
    gtk_grid_set_row_spacing(GTK_GRID(grid), 6);
    gtk_grid_set_column_spacing(GTK_GRID(grid), 6);
    gtk_container_set_border_width(GTK_CONTAINER(grid), 8);
    gtk_grid_attach(GTK_GRID(grid), gtk_label_new_with_mnemonic("Fi_nd what:"), 0, 0, 1, 1);
    entry_ = gtk_entry_new();
    gtk_entry_set_activates_default(GTK_ENTRY(entry_), TRUE);
    gtk_widget_set_hexpand(entry_, TRUE);
    gtk_grid_attach(GTK_GRID(grid), entry_, 1, 0, 2, 1);
    match_case_ = gtk_check_button_new_with_mnemonic("Match _case");
    gtk_grid_attach(GTK_GRID(grid), match_case_, 0, 1, 1, 1);
    up_ = gtk_radio_button_new_with_mnemonic(nullptr, "_Up");
    down_ = gtk_radio_button_new_with_mnemonic_from_widget(GTK_RADIO_BUTTON(up_), "_Down");
    // Up and Down share one radio group, so exactly one is active; the request reads only down_,
    // which starts active.
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(down_), TRUE);
    gtk_grid_attach(GTK_GRID(grid), up_, 1, 1, 1, 1);
    gtk_grid_attach(GTK_GRID(grid), down_, 2, 1, 1, 1);
    gtk_container_add(GTK_CONTAINER(content), grid);
    // Only the grid is shown here; the dialog stays hidden until Show.
    gtk_widget_show_all(grid);
    g_signal_connect(dialog_.get(), "response", G_CALLBACK(&OnResponse), this);
    g_signal_connect(dialog_.get(), "delete-event", G_CALLBACK(&OnDelete), this);
  }
  ~GtkFindDialog() override {
    g_signal_handlers_disconnect_by_data(dialog_.get(), this);
    // Destroyed after disconnecting, so the hide in Close and its OnFindClose event cannot run
    // from this teardown.
    gtk_widget_destroy(dialog_.get());
  }

  void Show() override {
    gtk_window_present(GTK_WINDOW(dialog_.get()));
    // Focus goes to the text on every Show, so typing at once replaces nothing else.
    gtk_widget_grab_focus(entry_);
  }
  void Close() override {
    // The visibility guard sends OnFindClose once per hide, even when Cancel and a window close
    // both arrive or Close is called on a hidden dialog.
    if (!IsVisible()) return;
    gtk_widget_hide(dialog_.get());
    events_.OnFindClose();
  }
  bool IsVisible() const override { return gtk_widget_get_visible(dialog_.get()); }

 private:
  static void OnResponse(GtkDialog*, gint response, gpointer data) {
    auto* self = static_cast<GtkFindDialog*>(data);
    // Every response other than Find Next hides the dialog; a successful Find Next leaves it open
    // for the next search.
    if (response != kResponseFindNext) return self->Close();
    FindRequest request;
    request.text = gtk_entry_get_text(GTK_ENTRY(self->entry_));
    request.down = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(self->down_));
    request.match_case = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(self->match_case_));
    // Empty text sends no request.
    if (!request.text.empty()) self->events_.OnFind(request);
  }
  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<GtkFindDialog*>(data)->Close();
    // TRUE stops GTK's default handler from destroying the window, so it is only hidden and keeps
    // its text.
    return TRUE;
  }

  FindDialogEvents& events_;
  platform::GObjectPtr<GtkWidget> dialog_;
  GtkWidget* entry_;
  GtkWidget* match_case_;
  GtkWidget* up_;
  GtkWidget* down_;
};

}  // namespace

std::unique_ptr<FindDialog> GtkUiApplication::CreateFindDialog(Window& owner, FindDialogEvents& events) {
  return std::make_unique<GtkFindDialog>(owner, events);
}

}  // namespace kestrune::ui
