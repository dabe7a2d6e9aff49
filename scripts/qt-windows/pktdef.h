/* The packet layout for the fields Qt's Windows platform plugin selects (PACKETDATA, defined before
 * this header is included). Wintab fills a packet with the selected fields in PK_* bit order; this
 * header spells out that order for exactly Qt's selection and refuses any other, rather than
 * silently describing a packet of the wrong size. */
#ifndef BEXLOR_QT_PKTDEF_H
#define BEXLOR_QT_PKTDEF_H

#include "wintab.h"

#ifndef PACKETDATA
#error "PACKETDATA must be defined before pktdef.h is included"
#endif
#if PACKETDATA != (PK_TIME | PK_CURSOR | PK_BUTTONS | PK_X | PK_Y | PK_Z | PK_NORMAL_PRESSURE \
                   | PK_TANGENT_PRESSURE | PK_ORIENTATION)
#error "this pktdef.h describes only the packet Qt's tablet support selects"
#endif
#ifndef PACKETMODE
#define PACKETMODE 0
#endif

typedef struct tagPACKET {
    DWORD pkTime;
    UINT pkCursor;
    DWORD pkButtons;
    LONG pkX;
    LONG pkY;
    LONG pkZ;
    UINT pkNormalPressure;
    UINT pkTangentPressure;
    ORIENTATION pkOrientation;
} PACKET, *PPACKET, *NPPACKET, *LPPACKET;

#endif
