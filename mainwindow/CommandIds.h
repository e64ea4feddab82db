#pragma once

// The command and window ids of the main frame. They name every command and control of the
// window, and the tooltips and the settings refer to the controls by them.
namespace quillet::ids {

// Menu items.
inline constexpr int kMenuSave = 32801;
inline constexpr int kMenuSetup = 32795;
inline constexpr int kMenuScan = 32796;
inline constexpr int kAppExit = 57665;
inline constexpr int kViewToolbar = 59392;
inline constexpr int kViewStatusBar = 59393;
inline constexpr int kMenuFitPage = 32799;
inline constexpr int kMenuActualSize = 32800;
inline constexpr int kMenuThumbnail = 32805;
inline constexpr int kHomePage = 32798;
inline constexpr int kAppAbout = 57664;
// The clean-up switches of the View menu.
inline constexpr int kMenuSkipBlank = 32806;
inline constexpr int kMenuDeskew = 32807;
inline constexpr int kMenuAutoRotate = 32808;
inline constexpr int kMenuMarkBlank = 32809;
// The thumbnail list's page edits (its context menu).
inline constexpr int kPageDelete = 32810;
inline constexpr int kPageTurnLeft = 32811;
inline constexpr int kPageTurnRight = 32812;
inline constexpr int kPageMoveUp = 32813;
inline constexpr int kPageMoveDown = 32814;
inline constexpr int kPageInterleave = 32815;
inline constexpr int kPageInterleaveReversed = 32816;
inline constexpr int kPageReverse = 32817;
inline constexpr int kPageUndo = 32818;

// Tool-bar buttons.
inline constexpr int kSaveToggle = 102;
inline constexpr int kSetupButton = 25001;
inline constexpr int kScanButton = 25002;
inline constexpr int kFitPageToggle = 25003;
inline constexpr int kActualSizeToggle = 25004;
inline constexpr int kBlankSlot = 25005;
inline constexpr int kBlankSlotWide = 25006;
inline constexpr int kBlankSlotPath = 25009;
inline constexpr int kRotateLeft = 25010;
inline constexpr int kRotateRight = 25011;
inline constexpr int kStopButton = 25012;

// Windows of the frame.
inline constexpr int kReBar = 59396;
inline constexpr int kToolBar = 59392;
inline constexpr int kStatusBar = 59393;
inline constexpr int kSplitter = 59648;
inline constexpr int kFormatList = 101;
inline constexpr int kFormatLabel = 103;
inline constexpr int kPathEdit = 105;

// Status-bar panes.
inline constexpr int kMessagePane = 0;
inline constexpr int kIndicatorCaps = 59137;
inline constexpr int kIndicatorNum = 59138;
inline constexpr int kIndicatorScroll = 59139;

// The accelerator table's commands.
inline constexpr int kFileNew = 57600;
inline constexpr int kFileOpen = 57601;
inline constexpr int kFilePrint = 57607;
inline constexpr int kEditUndo = 57643;
inline constexpr int kEditRedo = 57644; // Ctrl+Shift+Z, beside the table
inline constexpr int kEditCut = 57635;
inline constexpr int kEditCopy = 57634;
inline constexpr int kEditPaste = 57637;
inline constexpr int kNextPane = 57680;
inline constexpr int kPreviousPane = 57681;

} // namespace quillet::ids
