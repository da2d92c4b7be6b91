/*
 * Builds a modal GTK dialog with a certificate's details and reduces the user's response to 1 or
 * 0. The display must be initialised first, since no widget can be created without it. The details
 * are computed afresh from the certificate in the Trust, laid out as label and value rows, and the
 * dialog is gone from the screen before the choice is returned.
 */
#include "panel.hpp"

#include <gtk/gtk.h>

namespace sorvane {
namespace {

// GTK's built-in responses, such as the one for closing the window, are negative, so these values
// cannot clash with them.
constexpr int kDefaultResponse = 1;
constexpr int kAlternateResponse = 0;

void add_row(GtkGrid* grid, int row, const char* label, const std::string& value) {
    GtkWidget* l = gtk_label_new(label);
    gtk_widget_set_halign(l, GTK_ALIGN_END);
    gtk_widget_set_valign(l, GTK_ALIGN_START);
    gtk_style_context_add_class(gtk_widget_get_style_context(l), "dim-label");
    // Set as plain text, not markup, so characters such as < and & in a certificate's names appear
    // literally.
    GtkWidget* v = gtk_label_new(value.c_str());
    gtk_label_set_selectable(GTK_LABEL(v), TRUE);
    gtk_label_set_line_wrap(GTK_LABEL(v), TRUE);
    gtk_label_set_line_wrap_mode(GTK_LABEL(v), PANGO_WRAP_WORD_CHAR);
    gtk_label_set_xalign(GTK_LABEL(v), 0.0f);
    gtk_label_set_max_width_chars(GTK_LABEL(v), 60);
    // A selectable label would otherwise take part in keyboard focus.
    gtk_widget_set_can_focus(v, FALSE);
    gtk_grid_attach(grid, l, 0, row, 1, 1);
    gtk_grid_attach(grid, v, 1, row, 1, 1);
}

}  // namespace

bool init_display(const char* name) {
    // GTK expects a null-terminated argument array that it may alter, so it gets a local one.
    char* args[] = {const_cast<char*>(name), nullptr};
    int argc = 1;
    char** argv = args;
    return gtk_init_check(&argc, &argv) == TRUE;
}

int run_trust_panel(const Trust& trust, const std::string& message, const std::string& default_title,
                    const std::string& alternate_title) {
    Summary s = describe(trust.certificate);

    GtkWidget* dialog = gtk_dialog_new();
    gtk_window_set_title(GTK_WINDOW(dialog), "Certificate Trust");
    gtk_window_set_resizable(GTK_WINDOW(dialog), FALSE);
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_container_set_border_width(GTK_CONTAINER(dialog), 12);

    GtkWidget* area = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
    gtk_box_set_spacing(GTK_BOX(area), 12);
    GtkWidget* heading = gtk_label_new(message.c_str());
    gtk_label_set_xalign(GTK_LABEL(heading), 0.0f);
    gtk_label_set_line_wrap(GTK_LABEL(heading), TRUE);
    gtk_box_pack_start(GTK_BOX(area), heading, FALSE, FALSE, 0);

    GtkWidget* grid = gtk_grid_new();
    gtk_grid_set_row_spacing(GTK_GRID(grid), 6);
    gtk_grid_set_column_spacing(GTK_GRID(grid), 12);
    add_row(GTK_GRID(grid), 0, "Subject", s.subject);
    add_row(GTK_GRID(grid), 1, "Issuer", s.issuer);
    add_row(GTK_GRID(grid), 2, "Valid from", s.not_before);
    add_row(GTK_GRID(grid), 3, "Valid until", s.not_after);
    add_row(GTK_GRID(grid), 4, "SHA-256", s.sha256);
    gtk_box_pack_start(GTK_BOX(area), grid, FALSE, FALSE, 0);

    gtk_dialog_add_button(GTK_DIALOG(dialog), alternate_title.c_str(), kAlternateResponse);
    GtkWidget* ok = gtk_dialog_add_button(GTK_DIALOG(dialog), default_title.c_str(), kDefaultResponse);
    // Has to be set before the button can grab the default below.
    gtk_widget_set_can_default(ok, TRUE);
    gtk_style_context_add_class(gtk_widget_get_style_context(ok), "suggested-action");
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), kDefaultResponse);
    gtk_widget_show_all(dialog);
    gtk_widget_grab_default(ok);
    gtk_widget_grab_focus(ok);
    gtk_window_present(GTK_WINDOW(dialog));

    int response = gtk_dialog_run(GTK_DIALOG(dialog));
    // Destroying only queues the window's removal. No main loop runs after this, so the pending
    // events are handled here to make it vanish.
    gtk_widget_destroy(dialog);
    while (gtk_events_pending()) gtk_main_iteration();
    // Anything but the default button counts as refusal.
    return response == kDefaultResponse ? 1 : 0;
}

}  // namespace sorvane
