#!/usr/bin/env python3
"""A network scanner on the loopback interface for the tests: a small eSCL (AirScan) server.

    escl-server.py PAGE.png PORT_FILE [--silent]

It answers the eSCL requests a SANE backend (sane-airscan) makes: ScannerCapabilities (one
flatbed, RGB24, PNG, 100 dpi, exactly as large as PAGE at that resolution), ScannerStatus,
ScanJobs (a new job), NextDocument (PAGE, byte for byte, once per job; then 404, the end of the
job) and the job's deletion. It listens on 127.0.0.1 at a free port, which it writes into
PORT_FILE once it listens. With --silent it takes every connection and never answers: a device
that does not respond.
"""

import http.server
import os
import socket
import struct
import sys
import threading
import uuid

RESOLUTION = 100  # dpi; eSCL sizes are in 300ths of an inch


def png_size(data):
    if data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
        sys.exit("escl-server: the page must be a PNG file")
    return struct.unpack(">II", data[16:24])


def capabilities(width, height):
    units = lambda pixels: pixels * 300 // RESOLUTION
    return f"""<?xml version="1.0" encoding="UTF-8"?>
<scan:ScannerCapabilities xmlns:scan="http://schemas.hp.com/imaging/escl/2011/05/03"
    xmlns:pwg="http://www.pwg.org/schemas/2010/12/sm">
  <pwg:Version>2.63</pwg:Version>
  <pwg:MakeAndModel>Loopback eSCL Scanner</pwg:MakeAndModel>
  <pwg:SerialNumber>0001</pwg:SerialNumber>
  <scan:UUID>4509a320-00a0-008f-00b6-002507510eca</scan:UUID>
  <scan:Platen>
    <scan:PlatenInputCaps>
      <scan:MinWidth>1</scan:MinWidth>
      <scan:MaxWidth>{units(width)}</scan:MaxWidth>
      <scan:MinHeight>1</scan:MinHeight>
      <scan:MaxHeight>{units(height)}</scan:MaxHeight>
      <scan:MaxScanRegions>1</scan:MaxScanRegions>
      <scan:SettingProfiles>
        <scan:SettingProfile>
          <scan:ColorModes><scan:ColorMode>RGB24</scan:ColorMode></scan:ColorModes>
          <scan:DocumentFormats>
            <pwg:DocumentFormat>image/png</pwg:DocumentFormat>
            <scan:DocumentFormatExt>image/png</scan:DocumentFormatExt>
          </scan:DocumentFormats>
          <scan:SupportedResolutions>
            <scan:DiscreteResolutions>
              <scan:DiscreteResolution>
                <scan:XResolution>{RESOLUTION}</scan:XResolution>
                <scan:YResolution>{RESOLUTION}</scan:YResolution>
              </scan:DiscreteResolution>
            </scan:DiscreteResolutions>
          </scan:SupportedResolutions>
        </scan:SettingProfile>
      </scan:SettingProfiles>
    </scan:PlatenInputCaps>
  </scan:Platen>
</scan:ScannerCapabilities>
""".encode()


STATUS = b"""<?xml version="1.0" encoding="UTF-8"?>
<scan:ScannerStatus xmlns:scan="http://schemas.hp.com/imaging/escl/2011/05/03"
    xmlns:pwg="http://www.pwg.org/schemas/2010/12/sm">
  <pwg:Version>2.63</pwg:Version>
  <pwg:State>Idle</pwg:State>
</scan:ScannerStatus>
"""


class Scanner(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    page = b""
    size = (0, 0)
    jobs = {}  # job id -> documents already sent
    lock = threading.Lock()

    def log_message(self, format, *args):  # quiet: the test shows its own output
        pass

    def answer(self, status, body=b"", content_type="text/xml", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        path = self.path.split("?")[0]
        if path == "/eSCL/ScannerCapabilities":
            self.answer(200, capabilities(*self.size))
        elif path == "/eSCL/ScannerStatus":
            self.answer(200, STATUS)
        elif path.startswith("/eSCL/ScanJobs/") and path.endswith("/NextDocument"):
            job = path.split("/")[3]
            with self.lock:
                sent = self.jobs.get(job)
                if sent == 0:
                    self.jobs[job] = 1
            if sent == 0:
                self.answer(200, self.page, "image/png")
            else:
                self.answer(404)
        else:
            self.answer(404)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", 0))
        self.rfile.read(length)
        if self.path.split("?")[0] != "/eSCL/ScanJobs":
            self.answer(404)
            return
        job = str(uuid.uuid4())
        with self.lock:
            self.jobs[job] = 0
        host, port = self.server.server_address[:2]
        self.answer(201, headers=[("Location", f"http://{host}:{port}/eSCL/ScanJobs/{job}")])

    def do_DELETE(self):
        self.answer(200)


def silent(listener):
    held = []  # connections taken and never answered
    while True:
        connection, _ = listener.accept()
        held.append(connection)


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    with open(sys.argv[1], "rb") as f:
        Scanner.page = f.read()
    Scanner.size = png_size(Scanner.page)
    if "--silent" in sys.argv[3:]:
        listener = socket.create_server(("127.0.0.1", 0))
        port = listener.getsockname()[1]
        serve = lambda: silent(listener)
    else:
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Scanner)
        port = server.server_address[1]
        serve = server.serve_forever
    temporary = sys.argv[2] + ".part"
    with open(temporary, "w") as f:
        f.write(f"{port}\n")
    os.rename(temporary, sys.argv[2])
    serve()


if __name__ == "__main__":
    main()
