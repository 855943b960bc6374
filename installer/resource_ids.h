// Identifiers of the co-installer's resources, shared by the resource script and the code: dialogs and their
// controls, the string table, the agreement texts and the manifest.
#pragma once

// Dialogs and their controls.
#define IDD_EULA_PAGE       108
#define IDD_PROGRESS_PAGE   111
#define IDD_DEVICE_PAGE     117
#define IDC_EULA_TEXT       1001
#define IDC_EULA_ACCEPT     1002
#define IDC_EULA_DECLINE    1003
#define IDC_PROGRESS_BAR    1006
#define IDC_NET_INSTALLER_LINK 1009
#define IDC_PROGRESS_STATUS (-1)     // the status text of the progress page
#define IDC_DEVICE_STATUS   65535    // the status text of the device page

// Strings.
#define IDS_ACCEPT                101
#define IDS_DECLINE               102
#define IDS_SOFTWARE_INSTALLED    103
#define IDS_DOWNLOADING           104
#define IDS_INSTALLING            105
#define IDS_INSTALL_COMPLETED     106
#define IDS_INSTALL_TITLE         107
#define IDS_INSTALL_SUBTITLE      108
#define IDS_EULA_TITLE            109
#define IDS_EULA_SUBTITLE         110
#define IDS_SOFTWARE_NOT_INSTALLED 111
#define IDS_NET_INSTALLER_LINK    112
#define IDS_INSTALL_FINISHING     113
#define IDS_EULA_DECLINE_QUESTION 115
#define IDS_DOWNLOAD_FAILED       123
#define IDS_INSTALL_FAILED        124
#define IDS_BASIC_SOFTWARE_PRESENT 125
#define IDS_WAIT_FOR_INSTALL      140

// The agreement texts (RT_HTML), by the system's default language.
#define IDR_EULA_JAPANESE 104
#define IDR_EULA_ENGLISH  125

// The manifest the co-installer's windows are made in (RT_MANIFEST).
#define IDR_MANIFEST 2
