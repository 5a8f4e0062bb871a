/*
 * Asks the desktop user for a password in a modal dialog and has PAM check it. The calling thread
 * creates a Prompt, queues the dialog on the GTK thread and sleeps on a condition variable until a
 * response or the time limit. The response handler copies the result into the Prompt under its
 * mutex and wakes the caller. The caller takes what it needs and queues the deletion, so the
 * Prompt is freed on the GTK thread after the handler has returned.
 */
#include "shell/gtk/password_prompt.hpp"

#include "platform/pam_auth.hpp"

#include <gtk/gtk.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

namespace kestrova::shell::gtk {
namespace {

// The prompt may stay open this long; after it the request counts as cancelled.
constexpr auto kPromptLimit = std::chrono::seconds(120);

// Shared by two threads: finished, accepted and password are guarded by the mutex, while dialog
// belongs to the GTK thread and is used without it.
struct Prompt {
    std::string reason;
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    bool accepted = false;
    std::string password; // moved out by the waiting thread, wiped after the PAM check
    GtkWidget* dialog = nullptr;
};

// Secrets are copied and the source wiped, never moved: a moved-from short string keeps its bytes.
void finish(Prompt* prompt, bool accepted, std::string& password) {
    std::lock_guard lock(prompt->mutex);
    // The first answer stands; a later one changes nothing, but its password is still wiped.
    if (!prompt->finished) {
        prompt->finished = true;
        prompt->accepted = accepted;
        prompt->password = password;
        prompt->done.notify_all();
    }
    pam_auth::wipe(password);
}

// Runs for both buttons and for the cancel that close_prompt sends, so each of these ends in
// finish, which wakes the caller.
void on_response(GtkDialog* dialog, gint response, gpointer data) {
    auto* prompt = static_cast<Prompt*>(data);
    auto* entry = GTK_ENTRY(g_object_get_data(G_OBJECT(dialog), "kestrova-entry"));
    std::string password;
    if (response == GTK_RESPONSE_OK) password = gtk_entry_get_text(entry);
    // Clear the entry before it is destroyed so the text does not linger in its buffer.
    gtk_entry_buffer_delete_text(gtk_entry_get_buffer(entry), 0, -1);
    gtk_widget_destroy(GTK_WIDGET(dialog));
    prompt->dialog = nullptr;
    finish(prompt, response == GTK_RESPONSE_OK, password);
}

// The dialog is shown without a nested loop: this returns at once and on_response picks up the
// answer later.
gboolean show_prompt(gpointer data) {
    auto* prompt = static_cast<Prompt*>(data);
    GtkWindow* parent = nullptr;
    for (GList* l = gtk_window_list_toplevels(); l; l = l->next)
        if (gtk_window_is_active(GTK_WINDOW(l->data))) parent = GTK_WINDOW(l->data);
    GtkWidget* dialog = gtk_dialog_new_with_buttons(
        "Kestrova", parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        "_Abbrechen", GTK_RESPONSE_CANCEL, "_OK", GTK_RESPONSE_OK, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    GtkWidget* box = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
    gtk_container_set_border_width(GTK_CONTAINER(box), 12);
    gtk_box_set_spacing(GTK_BOX(box), 8);
    GtkWidget* label = gtk_label_new(prompt->reason.c_str());
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    GtkWidget* entry = gtk_entry_new();
    gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
    gtk_entry_set_input_purpose(GTK_ENTRY(entry), GTK_INPUT_PURPOSE_PASSWORD);
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    gtk_container_add(GTK_CONTAINER(box), label);
    gtk_container_add(GTK_CONTAINER(box), entry);
    g_object_set_data(G_OBJECT(dialog), "kestrova-entry", entry);
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), prompt);
    prompt->dialog = dialog;
    gtk_widget_show_all(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
    return G_SOURCE_REMOVE;
}

// After a time-out the user may have answered already; then dialog is null and nothing is sent.
gboolean close_prompt(gpointer data) {
    auto* prompt = static_cast<Prompt*>(data);
    if (prompt->dialog) gtk_dialog_response(GTK_DIALOG(prompt->dialog), GTK_RESPONSE_CANCEL);
    return G_SOURCE_REMOVE;
}

gboolean release_prompt(gpointer data) {
    delete static_cast<Prompt*>(data);
    return G_SOURCE_REMOVE;
}

class PasswordPromptAuthenticator final : public OwnerAuthenticator {
public:
    // Must be called off the GTK thread, since the wait would block the loop that delivers the
    // answer. Cancelling and running out of time both answer false; an error means that there is
    // no display or the user could not be determined.
    Result<bool> authenticate(const std::string& reason) override {
        if (!gdk_display_get_default()) return fail("no display");
        auto user = pam_auth::current_user();
        if (!user) return fail(user.error());
        // Owned by the GTK thread from here on: it deletes the prompt after its dialog is gone.
        auto* prompt = new Prompt{.reason = reason};
        g_main_context_invoke(nullptr, show_prompt, prompt);
        std::unique_lock lock(prompt->mutex);
        if (!prompt->done.wait_for(lock, kPromptLimit, [&] { return prompt->finished; })) {
            lock.unlock();
            g_main_context_invoke(nullptr, close_prompt, prompt);
            lock.lock();
            // Waits again after the time-out so that on_response is done with the Prompt before
            // its release is queued. An OK that arrives in this gap still counts as cancelled, and
            // its password is wiped.
            prompt->done.wait(lock, [&] { return prompt->finished; });
            pam_auth::wipe(prompt->password);
            lock.unlock();
            g_main_context_invoke(nullptr, release_prompt, prompt);
            return false;
        }
        const bool accepted = prompt->accepted;
        std::string password = prompt->password;
        pam_auth::wipe(prompt->password);
        lock.unlock();
        g_main_context_invoke(nullptr, release_prompt, prompt);
        if (!accepted) {
            pam_auth::wipe(password);
            return false;
        }
        return pam_auth::verify_password(*user, password);
    }
};

} // namespace

std::unique_ptr<OwnerAuthenticator> make_password_prompt_authenticator() {
    return std::make_unique<PasswordPromptAuthenticator>();
}

} // namespace kestrova::shell::gtk
