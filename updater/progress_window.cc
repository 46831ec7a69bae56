// The progress window; see progress_window.hh. Texts from the ".ini" file are
// shown as plain text, and the icon is decoded as PNG only.
#include "progress_window.hh"

#include <gtk/gtk.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "file_ops.hh"
#include "settings.hh"
#include "updater_state.hh"

namespace
{

// Loads the window's texts and icon into file-scope pointers, builds a small GTK window from them
// and runs the main loop until the done flag is seen. InitProgressUI has to succeed before
// ShowProgressUI, which reads sTitle and sInfo; CleanupProgressUI releases what is left. A timer
// inside the loop reads gDoneFlag and gProgress, the two values through which the window follows
// the update.
GtkWidget* sWin = nullptr;
GtkWidget* sProgressBar = nullptr;
GdkPixbuf* sPixbuf = nullptr;
std::unique_ptr<char[]> sTitle;
std::unique_ptr<char[]> sInfo;

GdkPixbuf* LoadPngIcon(const std::string& path)
{
    FILE* f = ensure_open(path.c_str(), "rb", 0);
    if (!f) return nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader)
    {
        fclose(f);
        return nullptr;
    }
    bool ok = true;
    unsigned char buffer[8192];
    size_t n;
    while (ok && (n = fread(buffer, 1, sizeof(buffer), f)) > 0)
        ok = gdk_pixbuf_loader_write(loader, buffer, n, nullptr);
    fclose(f);
    // The close stands left of the && so that it runs even after a failed write; a truncated PNG
    // may show up only here.
    ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;
    GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    // The loader owns the pixbuf it hands out, so a reference must be taken before the loader is
    // released.
    if (pixbuf) g_object_ref(pixbuf);
    g_object_unref(loader);
    return pixbuf;
}

gboolean UpdateProgressUI(gpointer)
{
    if (gDoneFlag.load() != 0)
    {
        gtk_widget_hide(sWin);
        gtk_main_quit();
        return FALSE;
    }
    // GTK wants a fraction from 0 to 1: a progress of 45 becomes 0.45.
    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(sProgressBar), gProgress.load() / 100.0);
    return TRUE;
}

gboolean OnDeleteEvent(GtkWidget*, GdkEvent*, gpointer)
{
    return TRUE; // the update cannot be interrupted
}

} // namespace

bool InitProgressUI(int* argc, char*** argv)
{
    if (!gtk_init_check(argc, argv)) return false;
    std::string iniPath = std::string((*argv)[0]) + ".ini";
    std::unique_ptr<char[]> values[2];
    // The literal's own closing null after "Info\0" is the empty key that ends the list.
    if (ReadStrings(iniPath.c_str(), "Title\0Info\0", 2, values, nullptr) != 0) return false;
    sTitle = std::move(values[0]);
    sInfo = std::move(values[1]);
    // A missing or broken icon leaves sPixbuf null and is no failure; the window then gets no icon
    // of its own.
    sPixbuf = LoadPngIcon(std::string(gPatchDirPath) + "/icons/updater.png");
    return true;
}

void ShowProgressUI()
{
    sWin = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_signal_connect(G_OBJECT(sWin), "delete_event", G_CALLBACK(OnDeleteEvent), nullptr);
    gtk_window_set_title(GTK_WINDOW(sWin), sTitle.get());
    gtk_window_set_type_hint(GTK_WINDOW(sWin), GDK_WINDOW_TYPE_HINT_DIALOG);
    gtk_window_set_position(GTK_WINDOW(sWin), GTK_WIN_POS_CENTER_ALWAYS);
    gtk_window_set_resizable(GTK_WINDOW(sWin), FALSE);
    gtk_window_set_decorated(GTK_WINDOW(sWin), TRUE);
    gtk_window_set_deletable(GTK_WINDOW(sWin), FALSE);
    if (sPixbuf)
    {
        gtk_window_set_icon(GTK_WINDOW(sWin), sPixbuf);
        // The window holds its own reference by now; clearing the pointer keeps CleanupProgressUI
        // from dropping this one twice.
        g_object_unref(sPixbuf);
        sPixbuf = nullptr;
    }

    GtkWidget* vbox = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
    gtk_box_set_homogeneous(GTK_BOX(vbox), TRUE);
    GtkWidget* label = gtk_label_new(sInfo.get()); // plain text, never markup
    gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
    gtk_label_set_yalign(GTK_LABEL(label), 0.0f);
    sProgressBar = gtk_progress_bar_new();
    gtk_box_pack_start(GTK_BOX(vbox), label, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(vbox), sProgressBar, TRUE, TRUE, 0);
    g_timeout_add(100, UpdateProgressUI, nullptr);
    gtk_container_set_border_width(GTK_CONTAINER(sWin), 10);
    gtk_container_add(GTK_CONTAINER(sWin), vbox);
    gtk_widget_show_all(sWin);
    gtk_main();
}

void CleanupProgressUI()
{
    if (sPixbuf) g_object_unref(sPixbuf);
    sPixbuf = nullptr;
    sTitle.reset();
    sInfo.reset();
}
