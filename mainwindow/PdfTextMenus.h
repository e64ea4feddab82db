#pragma once

class QMenu;

namespace quillet {

class SettingsFile;

// The View menu's "OCR language" and "PDF/A" submenus: one choice each, "Off" or an installed
// tesseract language, "Off", "PDF/A-1b" or "PDF/A-2b", shown as the settings file has them
// ("OcrLanguage", "PdfA" in section "UI", off by default) and written there when chosen. The
// next Scan reads them (CLListView). `settings` must outlive the menu.
void addPdfTextMenus(QMenu& viewMenu, const SettingsFile& settings);

// Checks the choices of the submenus that the settings file now has (after a scan profile set
// them); a language that the "OCR language" submenu does not offer yet is added to it.
void showPdfTextChoices(QMenu& viewMenu, const SettingsFile& settings);

} // namespace quillet
