// The start-up benchmark's yardstick: the least a WebKitGTK program does to show a page, one
// window with one web view loading a page from a file; --no-gpu turns hardware acceleration off,
// as the shell's engine set-up does by default.
//   minimal_webkit [--no-gpu] <page file>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  const bool no_gpu = argc == 3 && std::strcmp(argv[1], "--no-gpu") == 0;
  if (argc != 2 && !no_gpu) {
    std::fprintf(stderr, "usage: minimal_webkit [--no-gpu] <page file>\n");
    return 2;
  }
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1024, 768);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  GtkWidget* view = webkit_web_view_new();
  if (no_gpu)
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  gtk_container_add(GTK_CONTAINER(window), view);

  GFile* page = g_file_new_for_commandline_arg(argv[argc - 1]);
  gchar* uri = g_file_get_uri(page);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
  g_free(uri);
  g_object_unref(page);

  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
