#include "shell/gtk/workspace_gtk.hpp"

#include <gtk/gtk.h>

#include <future>
#include <memory>

namespace kestrova::gtk {
namespace {

struct Chooser {
    std::promise<Result<std::optional<std::string>>> answer;
};

void on_response(GtkDialog* dialog, gint response, gpointer data) {
    auto* chooser = static_cast<Chooser*>(data);
    std::optional<std::string> id;
    if (response == GTK_RESPONSE_OK) {
        GAppInfo* info = gtk_app_chooser_get_app_info(GTK_APP_CHOOSER(dialog));
        if (info) {
            if (const char* app_id = g_app_info_get_id(info)) id = app_id;
            g_object_unref(info);
        }
    }
    chooser->answer.set_value(id);
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

} // namespace

Result<std::optional<std::string>> GtkWorkspace::choose_application(const std::string& window_label,
                                                                    const std::filesystem::path& file,
                                                                    const std::string& title) {
    // Acquiring succeeds only where no loop runs the context for us (the GTK thread itself, or no loop at
    // all): waiting there would never see the dialog's answer.
    if (g_main_context_acquire(g_main_context_default())) {
        g_main_context_release(g_main_context_default());
        return fail("Die Programmauswahl kann hier nicht warten.");
    }
    auto chooser = std::make_shared<Chooser>();
    auto future = chooser->answer.get_future();
    struct Request {
        WindowLookup lookup;
        std::string label, path, title;
        std::shared_ptr<Chooser> chooser;
    };
    // The dialog runs without a nested loop; its response fulfils the promise this thread waits on.
    g_main_context_invoke_full(
        g_main_context_default(), G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* r = static_cast<Request*>(data);
            GtkWindow* parent = r->lookup ? r->lookup(r->label) : nullptr;
            GFile* gfile = g_file_new_for_path(r->path.c_str());
            GtkWidget* dialog = gtk_app_chooser_dialog_new(parent, GTK_DIALOG_MODAL, gfile);
            g_object_unref(gfile);
            gtk_window_set_title(GTK_WINDOW(dialog), r->title.c_str());
            gtk_app_chooser_dialog_set_heading(GTK_APP_CHOOSER_DIALOG(dialog), r->title.c_str());
            // The dialog owns a reference to the chooser until it is destroyed after the response.
            auto* keep = new std::shared_ptr<Chooser>(r->chooser);
            g_signal_connect(dialog, "response", G_CALLBACK(on_response), keep->get());
            g_object_set_data_full(G_OBJECT(dialog), "kestrova-chooser", keep,
                                   [](gpointer p) { delete static_cast<std::shared_ptr<Chooser>*>(p); });
            gtk_widget_show(dialog);
            return G_SOURCE_REMOVE;
        },
        new Request{lookup_, window_label, file.native(), title, chooser},
        [](gpointer data) { delete static_cast<Request*>(data); });
    return future.get();
}

} // namespace kestrova::gtk
