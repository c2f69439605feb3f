// Shows the selection dialog over test certificates and prints the outcome,
// for the end-to-end tests under a virtual display:
//   venk_dialog_demo [--shot=FILE.png] NAME...
// makes one certificate per name (a repeated name repeats the certificate) and
// prints "result=0x........ name=<common name of the choice>".
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dialog/CertificateDialogs.h"
#include "dialog/DialogTesting.h"

namespace {
std::string g_shot;

// Saves the dialog once it is on screen, then lets the run go on.
gboolean SaveScreenshot(gpointer) {
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    GtkWidget* w = GTK_WIDGET(l->data);
    GdkWindow* window = gtk_widget_get_window(w);
    if (!gtk_widget_get_visible(w) || !window) continue;
    GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_get_from_window(
        window, 0, 0, gdk_window_get_width(window), gdk_window_get_height(window)));
    if (pixbuf) gdk_pixbuf_save(pixbuf.get(), g_shot.c_str(), "png", nullptr, nullptr);
    break;
  }
  g_list_free(all);
  return G_SOURCE_REMOVE;
}
}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::unique_ptr<venk::test::CertHolder>> certs;
  std::vector<PCCERT_CONTEXT> candidates;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--shot=", 0) == 0) {
      g_shot = arg.substr(7);
      continue;
    }
    auto& cert = certs[arg];
    if (!cert)
      cert = std::make_unique<venk::test::CertHolder>(
          venk::test::NamedSpec(arg.c_str(), "Quilm CA", static_cast<uint8_t>(0x10 + i)));
    candidates.push_back(cert->get());
  }
  if (!g_shot.empty() && EnsureWindowing()) g_timeout_add(700, SaveScreenshot, nullptr);
  CUSTOM_SELECT_CERT_PARAMS params{venk::test::DialogModule(), nullptr, TRUE};
  PCCERT_CONTEXT chosen = nullptr;
  HRESULT hr = CustomCryptUIDlgSelectCertificate(&params, &chosen, candidates);
  std::u16string name(128, u'\0');
  if (chosen) {
    DWORD n = CertGetNameStringW(chosen, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name.data(),
                                 static_cast<DWORD>(name.size()));
    name.resize(n ? n - 1 : 0);
    CertFreeCertificateContext(chosen);
  } else {
    name.clear();
  }
  printf("result=0x%08x name=%s\n", static_cast<uint32_t>(hr), ToUtf8(name).c_str());
  return 0;
}
