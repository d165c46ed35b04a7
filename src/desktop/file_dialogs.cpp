// Native open and save dialogs (GtkFileChooserNative: the desktop portal
// where there is one, GTK's own chooser otherwise).

#include "desktop/shell_impl.hpp"
#include "text/text.hpp"

namespace pelmar {

namespace {

// What has to live from showing the dialog to its response. GTK keeps no reference of its own to a
// native chooser, so this one holds it alive while it is open.
struct DialogSession {
  gtk::ObjectPtr<GtkFileChooserNative> dialog;
  DialogCallback on_answer;
};

// "csv" → "*.[cC][sS][vV]": GTK's patterns are case-sensitive.
std::string pattern_for(std::string_view extension) {
  // Characters other than letters are copied as they are: "7z" gives "*.7[zZ]" and "tar.gz" gives
  // "*.[tT][aA][rR].[gG][zZ]".
  std::string pattern = "*.";
  for (char letter : extension) {
    if (is_ascii_letter(letter)) {
      pattern += '[';
      pattern += ascii_lower(letter);
      pattern += ascii_upper(letter);
      pattern += ']';
    } else {
      pattern += letter;
    }
  }
  return pattern;
}

// Three outcomes: an empty optional when the user cancels or closes the dialog, an error text when
// the accepted item has no local path, such as one on a remote location, and otherwise the path.
DialogAnswer answer_of(GtkNativeDialog* dialog, gint response) {
  if (response != GTK_RESPONSE_ACCEPT) return std::optional<std::filesystem::path>();
  gtk::CharPtr file_name(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)));
  if (!file_name) return Unexpected<std::string>("the chosen item is not a file on this computer");
  return std::optional<std::filesystem::path>(std::filesystem::path(file_name.get()));
}

// Takes the session back from the raw pointer. The answer is read while the session still holds
// the dialog, the handler is disconnected before its data is freed, and the callback runs last,
// when the session is gone.
void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<DialogSession> session(static_cast<DialogSession*>(data));
  auto on_answer = std::move(session->on_answer);
  DialogAnswer answer = answer_of(dialog, response);
  g_signal_handlers_disconnect_by_data(dialog, data);
  session.reset();
  on_answer(std::move(answer));
}

}  // namespace

// Has to run on the main thread, and returns as soon as the dialog is shown; on_dialog_response()
// delivers the answer. An unknown parent label gives a dialog without a parent.
void present_file_dialog(DesktopShell::Impl& shell, FileDialogRequest request, DialogCallback on_answer) {
  NativeWindow* parent = shell.find(request.parent_label);
  const bool save = request.kind == FileDialogKind::save;
  const bool folder = request.kind == FileDialogKind::folder;
  const char* default_title = save ? "Save File" : folder ? "Choose Folder" : "Open File";
  const GtkFileChooserAction action = save     ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                               : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(request.title ? request.title->c_str() : default_title,
                                  parent != nullptr ? GTK_WINDOW(parent->window) : nullptr, action, nullptr, nullptr);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  for (const auto& filter_request : request.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, filter_request.name.c_str());
    for (const auto& extension : filter_request.extensions) {
      gtk_file_filter_add_pattern(filter, pattern_for(extension).c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
  if (request.start_folder) gtk_file_chooser_set_current_folder(chooser, request.start_folder->c_str());
  if (save) {
    // Saving alone can replace a file, so the question about overwriting and the proposed name are
    // set for this kind only.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (request.proposed_name) gtk_file_chooser_set_current_name(chooser, request.proposed_name->c_str());
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  auto* session = new DialogSession{gtk::adopt(dialog), std::move(on_answer)};  // freed by the response
  g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), session);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

namespace {

// Only the accept button answers true; the cancel button, Escape or closing the box give false.
// The box is destroyed before the callback runs, so it is off the screen whatever the callback
// does.
void on_message_box_response(GtkDialog* box, gint response, gpointer data) {
  std::unique_ptr<MessageBoxCallback> on_answer(static_cast<MessageBoxCallback*>(data));
  gtk_widget_destroy(GTK_WIDGET(box));
  (*on_answer)(response == GTK_RESPONSE_ACCEPT);
}

}  // namespace

void present_message_box(DesktopShell::Impl& shell, MessageBoxRequest request, MessageBoxCallback on_answer) {
  NativeWindow* parent = shell.find(request.parent_label);
  // The message goes through "%s" because GTK expects a format string here: a text such as "100%
  // done" has to appear as written.
  GtkWidget* box = gtk_message_dialog_new(parent != nullptr ? GTK_WINDOW(parent->window) : nullptr, GTK_DIALOG_MODAL,
                                          GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", request.message.c_str());
  gtk_window_set_title(GTK_WINDOW(box), request.title.c_str());
  gtk_dialog_add_button(GTK_DIALOG(box), request.cancel_label.c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(box), request.accept_label.c_str(), GTK_RESPONSE_ACCEPT);
  auto* callback = new MessageBoxCallback(std::move(on_answer));  // freed by the response
  g_signal_connect(box, "response", G_CALLBACK(on_message_box_response), callback);
  gtk_widget_show(box);
}

}  // namespace pelmar
