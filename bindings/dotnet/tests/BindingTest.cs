// Tests of the .NET binding against the Linux library and a running korvane-gwsim with its
// default bus (EEPROM of 32 KiB at 7-bit 0x50, temperature sensor at 0x48 reading 25.50 C,
// 16 digital lines whose inputs read back the outputs).
// Usage: mono BindingTest.exe PORT_INDEX EXPORT_LIST [--32-bit-declarations]
//   PORT_INDEX   the simulator's --port-index
//   EXPORT_LIST  exports/windows_exports.txt, the export table of the DLLs
//   --32-bit-declarations  call through the declarations a 32-bit process uses (library
//                KorvaneI2C, which Korvane.dll.config must then map to the 64-bit library)

using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Net;
using System.Net.Sockets;
using System.Reflection;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;
using Korvane;

internal static class BindingTest
{
    private const int Eeprom = 0xA0;
    private const int Sensor = 0x90;
    private const int Absent = 0x20;
    private const int TimeoutMs = 2000;

    private static int portIndex;
    private static string exportList;
    private static bool declarations32;

    private static int Main(string[] args)
    {
        declarations32 = args.Length == 3 && args[2] == "--32-bit-declarations";
        if (args.Length != 2 && !declarations32)
        {
            Console.Error.WriteLine("usage: BindingTest.exe PORT_INDEX EXPORT_LIST [--32-bit-declarations]");
            return 2;
        }
        portIndex = int.Parse(args[0]);
        exportList = args[1];
        if (declarations32)
            typeof(KorvaneNative).GetField("use64BitLibrary", BindingFlags.Static | BindingFlags.NonPublic)
                .SetValue(null, false);
        Console.WriteLine("calls go to {0}", KorvaneNative.LibraryName);

        var cases = new List<KeyValuePair<string, Action>>
        {
            Case("declarations of both bitnesses match the export table", DeclarationsMatchExports),
            Case("library texts", LibraryTexts),
            Case("session of every operation", SessionOfEveryOperation),
            Case("raw steps read the EEPROM", RawStepsReadTheEeprom),
            Case("failures raise code and text", FailuresRaiseCodeAndText),
            Case("arguments the library would cut are refused", ArgumentsOutOfRange),
            Case("four threads share one device", ThreadsShareOneDevice),
            Case("dispose waits for running calls, later calls get 0x900000", DisposeWhileThreadsRun),
            Case("dispose closes the connection", DisposeClosesTheConnection),
            Case("the finalizer closes a device never disposed", FinalizerCloses),
        };
        int failed = 0;
        foreach (var c in cases)
        {
            try
            {
                c.Value();
                Console.WriteLine("ok: " + c.Key);
            }
            catch (Exception e)
            {
                failed++;
                Console.WriteLine("FAIL: " + c.Key + ": " + e);
            }
        }
        Console.WriteLine("{0} of {1} cases passed", cases.Count - failed, cases.Count);
        return failed == 0 ? 0 : 1;
    }

    private static KeyValuePair<string, Action> Case(string name, Action body)
    {
        return new KeyValuePair<string, Action>(name, body);
    }

    // -- checks --------------------------------------------------------------------------

    private static void Expect(bool condition, string what)
    {
        if (!condition)
            throw new Exception("expected " + what);
    }

    private static void Equal<T>(T expected, T actual, string what)
    {
        if (!EqualityComparer<T>.Default.Equals(expected, actual))
            throw new Exception(string.Format("{0}: expected {1}, got {2}", what, expected, actual));
    }

    private static void EqualBytes(byte[] expected, byte[] actual, string what)
    {
        Equal(BitConverter.ToString(expected), BitConverter.ToString(actual), what);
    }

    private static KorvaneException Raises(Action body, string what)
    {
        try
        {
            body();
        }
        catch (KorvaneException e)
        {
            return e;
        }
        throw new Exception(what + ": no KorvaneException");
    }

    private static void RaisesCode(int code, string text, Action body, string what)
    {
        var e = Raises(body, what);
        Equal(code, e.Code, what + ": code");
        Equal(text, e.Text, what + ": text");
        Expect(e.Message.Contains(text) && e.Message.Contains(code.ToString("X")), what + ": message with text and code");
    }

    private static KorvaneDevice Open(int bitRate = 100000)
    {
        return new KorvaneDevice("127.0.0.1", portIndex, bitRate, TimeoutMs);
    }

    private static int ConnectionsInUse(KorvaneDevice device)
    {
        // korvane-gwsim: uptime 0 s, connections 1 of 4, ...
        string status = device.GetStatus();
        int at = status.IndexOf("connections ", StringComparison.Ordinal);
        Expect(at >= 0, "a connection count in the status text: " + status);
        string rest = status.Substring(at + "connections ".Length);
        return int.Parse(rest.Substring(0, rest.IndexOf(' ')));
    }

    // -- cases ---------------------------------------------------------------------------

    // The 32-bit declarations cannot run in this process: compare both sets with each other
    // and with the DLLs' export table, so a slip in the set not exercised here shows.
    private static void DeclarationsMatchExports()
    {
        var exported = new HashSet<string>(
            File.ReadAllLines(exportList)
                .Where(line => line.Length > 0 && !line.StartsWith("#", StringComparison.Ordinal))
                .Select(line => line.Split(' ')[1]));
        Equal(20, exported.Count, "exported names");
        var assembly = typeof(KorvaneNative).Assembly;
        var sets = new Dictionary<string, Type>
        {
            { "KorvaneI2C64", assembly.GetType("Korvane.Native64", true) },
            { "KorvaneI2C", assembly.GetType("Korvane.Native32", true) },
        };
        var shapes = new List<string>();
        foreach (var set in sets)
        {
            var methods = set.Value.GetMethods(BindingFlags.Static | BindingFlags.NonPublic)
                .Where(m => m.GetCustomAttributes(typeof(DllImportAttribute), false).Length > 0)
                .OrderBy(m => m.Name, StringComparer.Ordinal).ToArray();
            Expect(exported.SetEquals(methods.Select(m => m.Name)), set.Key + " declares exactly the exported names");
            var shape = new StringBuilder();
            foreach (var m in methods)
            {
                var import = (DllImportAttribute)m.GetCustomAttributes(typeof(DllImportAttribute), false)[0];
                Equal(set.Key, import.Value, m.Name + ": library");
                Equal(CallingConvention.Cdecl, import.CallingConvention, m.Name + ": calling convention");
                Equal(typeof(int), m.ReturnType, m.Name + ": result type");
                shape.Append(m.Name).Append('(');
                foreach (var p in m.GetParameters())
                    shape.Append(p.ParameterType).Append(p.IsOut ? " out" : "").Append(p.IsIn ? " in" : "").Append(',');
                shape.Append(")\n");
                // The forwarding method that callers see has the same parameters.
                var forward = typeof(KorvaneNative).GetMethod(m.Name, m.GetParameters().Select(p => p.ParameterType).ToArray());
                Expect(forward != null, "KorvaneNative." + m.Name + " with the declared parameters");
            }
            shapes.Add(shape.ToString());
        }
        Equal(shapes[0], shapes[1], "the 64-bit and 32-bit declarations");
        bool use64 = Environment.Is64BitProcess && !declarations32;
        Equal(use64, KorvaneNative.Uses64BitLibrary, "library chosen by bitness");
        Equal(use64 ? "KorvaneI2C64" : "KorvaneI2C", KorvaneNative.LibraryName, "library name");
    }

    private static void LibraryTexts()
    {
        Equal("Korvane I2C DLL V1.8-2.18", KorvaneResult.LibraryVersion, "version");
        var texts = new Dictionary<int, string>
        {
            { KorvaneResult.Ok, "no error" },
            { KorvaneResult.I2CNack, "I2C NACK (No Acknowledge)" },
            { 0xC0100, "Korvane TCP/IP telegram confirmation is invalid" },
            { -1, "Unknown error code: -65281" },
            // Longer than the first buffer the binding offers.
            { KorvaneResult.InvalidDeviceType,
              "Device type invalid (handle is connected device type, which does not support called function" },
        };
        foreach (var t in texts)
            Equal(t.Value, KorvaneResult.Text(t.Key), "text of 0x" + t.Key.ToString("X"));
    }

    private static void SessionOfEveryOperation()
    {
        using (var dev = Open(400))
        {
            Expect(dev.Handle > 0, "a handle");
            var hello = Encoding.ASCII.GetBytes("Hello, EEPROM");
            dev.WriteEepromPollAck(0x0100, hello, 50);
            EqualBytes(hello, dev.ReadEeprom(0x0100, hello.Length), "EEPROM round trip");
            // The 256-byte EEPROM at 0x51: chip select 1, one address byte.
            var small = new byte[] { 0xDE, 0xAD, 0xBE, 0xEF };
            dev.WriteEepromPollAck(0xF0, small, 50, 1, 0x0008);
            EqualBytes(small, dev.ReadEeprom(0xF0, 4, 1, 0x0008), "small EEPROM round trip");
            // A plain write leaves the EEPROM in its write cycle; poll before the next.
            dev.WriteEeprom(0x0200, new byte[] { 1, 2, 3 });
            dev.WriteEepromPollAck(0x0203, new byte[] { 4 }, 50);
            EqualBytes(new byte[] { 1, 2, 3, 4 }, dev.ReadEeprom(0x0200, 4), "plain write, then polled write");

            Equal(1, dev.Write(Sensor, new byte[] { 0x00 }), "bytes the sensor acknowledged");
            EqualBytes(new byte[] { 0x19, 0x80 }, dev.Read(Sensor, 2), "temperature register");
            Equal(3, dev.Write(Sensor, new byte[] { 0x03, 0x4B, 0x80 }), "bytes of the limit write");
            EqualBytes(new byte[] { 0x4B, 0x80 }, dev.Read(Sensor, 2), "limit register read back");

            dev.WriteDigital(0x00A5);
            var lines = dev.ReadDigital();
            Equal(0x00A5, lines.First, "inputs");
            Equal(0x00A5, lines.Second, "outputs");

            // start, write 00 to the sensor, repeated start, read 2 bytes, stop
            var seq = dev.RunSequence(new byte[] { 1, 2, Sensor, 1, 0x00, 1, 3, Sensor, 2, 4 });
            EqualBytes(new byte[] { 0x19, 0x80 }, seq.Data, "sequence result");
            Equal(5, seq.ReplyValue, "operations carried out");
            Equal(1, dev.RunSequence(new byte[] { 1, 2, Sensor, 1, 0x00, 1, 3, Sensor, 2, 4 }, 1).Data.Length,
                  "result cut to its size");

            var info = dev.GetDeviceInfo();
            Equal(20, info.Length, "record size");
            Equal(1, (int)info[18], "device kind");
            Equal(400000, BitConverter.ToInt32(info, 8), "bit rate of the bus configuration");

            string status = dev.GetStatus();
            Expect(status.StartsWith("korvane-gwsim: uptime", StringComparison.Ordinal), "the status text: " + status);
            Equal(status.Substring(0, 7), dev.GetStatus(8), "status cut to its buffer");

            dev.Reset();
            EqualBytes(new byte[] { 0x19, 0x80 }, dev.Read(Sensor, 2), "a read after the bus reset");
        }
    }

    private static void RawStepsReadTheEeprom()
    {
        using (var dev = Open())
        {
            dev.WriteEepromPollAck(0x0300, Encoding.ASCII.GetBytes("Raw"), 50);
            dev.RawStart();
            dev.RawSend(Eeprom);                  // address byte, writing
            dev.RawSend(0x03);                    // offset, big-endian
            dev.RawSend(0x00);
            dev.RawSend(Eeprom | 1, 1);           // repeated start, address byte, reading
            var got = new[] { dev.RawGet(1), dev.RawGet(1), dev.RawGet(0) };
            dev.RawStop();
            Equal("Raw", Encoding.ASCII.GetString(got), "bytes read in raw steps");
            // A get without an open read transfer does not fit the bus state.
            RaisesCode(0x1FF, "Korvane command failed", () => dev.RawGet(0), "raw get on an idle bus");
        }
    }

    private static int FreePortIndex()
    {
        for (int index = 99; index > 0; index--)
        {
            if (index == portIndex)
                continue;
            var listener = new TcpListener(IPAddress.Loopback, 5000 + 100 * index);
            try
            {
                listener.Start();
                return index;
            }
            catch (SocketException)
            {
            }
            finally
            {
                listener.Stop();
            }
        }
        throw new Exception("no free port index");
    }

    private static void FailuresRaiseCodeAndText()
    {
        using (var dev = Open())
        {
            RaisesCode(KorvaneResult.I2CNack, "I2C NACK (No Acknowledge)", () => dev.Read(Absent, 1), "read, nobody answers");
            RaisesCode(KorvaneResult.I2CNack, "I2C NACK (No Acknowledge)",
                       () => dev.Write(Sensor, new byte[] { 0x00, 0x12, 0x34 }), "write to the read-only register");
            RaisesCode(0x1FF, "Korvane command failed", () => dev.RunSequence(new byte[] { 2, Sensor, 0 }),
                       "sequence that writes without a start");
            EqualBytes(new byte[] { 0x19, 0x80 }, dev.Read(Sensor, 2), "the device still serves");
        }
        // The binding refuses port indexes above 99 itself; the library's answer, through
        // the raw call, leaves the handle variable as it was.
        int handle = 12345;
        RaisesCode(KorvaneResult.InvalidParameter, "Invalid function parameter",
                   () => KorvaneException.Check(KorvaneNative.I2COpenDeviceEx(out handle, 100000, 100, "127.0.0.1", TimeoutMs)),
                   "open with port index 100");
        Equal(12345, handle, "handle variable after the refused open");
        // A port nobody listens on: the library names the transport failure.
        int idle = FreePortIndex();
        var e = Raises(() => new KorvaneDevice("127.0.0.1", idle, 100000, TimeoutMs).Dispose(), "open, nothing listening");
        Expect(e.Code == KorvaneResult.SocketError || e.Code == KorvaneResult.NotConnected, "a transport code, got 0x" + e.Code.ToString("X"));
        Equal(KorvaneResult.Text(e.Code), e.Text, "text of the open failure");
    }

    private static void ArgumentsOutOfRange()
    {
        using (var dev = Open())
        {
            var cases = new Dictionary<string, Action>
            {
                { "read count 65536", () => dev.Read(Sensor, 65536) },
                { "read count -1", () => dev.Read(Sensor, -1) },
                { "EEPROM write of 65536 bytes", () => dev.WriteEeprom(0, new byte[65536]) },
                { "poll limit 65536", () => dev.WriteEepromPollAck(0, new byte[1], 65536) },
                { "sequence result size 70000", () => dev.RunSequence(new byte[] { 1, 4 }, 70000) },
                { "status size 0", () => dev.GetStatus(0) },
                { "port index 100", () => new KorvaneDevice("127.0.0.1", 100) },
            };
            foreach (var c in cases)
            {
                try
                {
                    c.Value();
                    throw new Exception(c.Key + ": accepted");
                }
                catch (ArgumentOutOfRangeException)
                {
                }
            }
            try
            {
                dev.Write(Sensor, null);
                throw new Exception("null data accepted");
            }
            catch (ArgumentNullException)
            {
            }
        }
    }

    // Each thread owns a stretch of the EEPROM and also reads the sensor, all on one handle.
    private static void ThreadsShareOneDevice()
    {
        const int threadCount = 4, rounds = 25;
        using (var dev = Open())
        {
            var errors = new List<string>();
            var threads = Enumerable.Range(0, threadCount).Select(t => new Thread(() =>
            {
                try
                {
                    for (int round = 0; round < rounds; round++)
                    {
                        var data = Enumerable.Range(0, 16).Select(i => (byte)(t * 64 + round + i)).ToArray();
                        uint offset = (uint)(0x1000 + t * 0x40);
                        dev.WriteEepromPollAck(offset, data, 100);
                        EqualBytes(data, dev.ReadEeprom(offset, 16), "thread " + t + " round " + round);
                        EqualBytes(new byte[] { 0x19, 0x80 }, dev.RunSequence(new byte[] { 1, 2, Sensor, 1, 0, 1, 3, Sensor, 2, 4 }).Data,
                                   "thread " + t + " sensor");
                    }
                }
                catch (Exception e)
                {
                    lock (errors)
                        errors.Add(e.Message);
                }
            })).ToList();
            threads.ForEach(th => th.Start());
            threads.ForEach(th => th.Join());
            Expect(errors.Count == 0, "no errors: " + string.Join("; ", errors));
        }
    }

    // Threads keep calling while another disposes the device: every call either succeeds or
    // meets the closed handle, and once Dispose has returned every call meets it.
    private static void DisposeWhileThreadsRun()
    {
        var dev = Open();
        var errors = new List<string>();
        int succeeded = 0, refused = 0;
        var disposed = new ManualResetEvent(false);
        var started = new CountdownEvent(4);
        var threads = Enumerable.Range(0, 4).Select(t => new Thread(() =>
        {
            started.Signal();
            bool afterDispose = false;
            var deadline = DateTime.UtcNow.AddSeconds(60);
            while (!afterDispose && DateTime.UtcNow < deadline)
            {
                afterDispose = disposed.WaitOne(0);
                try
                {
                    EqualBytes(new byte[] { 0x19, 0x80 }, dev.RunSequence(new byte[] { 1, 2, Sensor, 1, 0, 1, 3, Sensor, 2, 4 }).Data,
                               "sensor");
                    if (afterDispose)
                        lock (errors) errors.Add("a call after Dispose succeeded");
                    Interlocked.Increment(ref succeeded);
                }
                catch (KorvaneException e)
                {
                    if (e.Code != KorvaneResult.InvalidHandle)
                        lock (errors) errors.Add(e.Message);
                    Interlocked.Increment(ref refused);
                    afterDispose = true;
                }
                catch (Exception e)
                {
                    lock (errors) errors.Add(e.Message);
                }
            }
        })).ToList();
        threads.ForEach(th => th.Start());
        started.Wait();
        Thread.Sleep(50);
        dev.Dispose();
        disposed.Set();
        threads.ForEach(th => th.Join());
        Expect(errors.Count == 0, "no errors: " + string.Join("; ", errors.Distinct()));
        Expect(succeeded > 0, "calls before Dispose succeeded");
        Equal(4, refused, "each thread refused once the device was closed");
        Expect(dev.IsClosed, "IsClosed");
        RaisesCode(KorvaneResult.InvalidHandle, "Device handle is invalid", () => dev.Read(Sensor, 2), "read on a closed device");
        RaisesCode(KorvaneResult.InvalidHandle, "Device handle is invalid", () => dev.ReadDigital(), "digital on a closed device");
        Equal("", dev.GetStatus(), "status of a closed device");
        dev.Dispose();
    }

    private static void DisposeClosesTheConnection()
    {
        using (var watcher = Open())
        {
            int before = ConnectionsInUse(watcher);
            var dev = Open();
            Equal(before + 1, ConnectionsInUse(watcher), "connections with the second device open");
            int handle = dev.Handle;
            dev.Dispose();
            Equal(KorvaneResult.InvalidHandle, KorvaneNative.I2CCloseDevice(handle), "closing the disposed handle again");
            // The gateway frees the connection once it has seen the disconnect.
            var deadline = DateTime.UtcNow.AddSeconds(5);
            while (ConnectionsInUse(watcher) != before && DateTime.UtcNow < deadline)
                Thread.Sleep(20);
            Equal(before, ConnectionsInUse(watcher), "connections after Dispose");
        }
    }

    private static void FinalizerCloses()
    {
        // Opened on a thread that then ends, so no stack still holds the device.
        int handle = 0;
        var opener = new Thread(() => handle = Open().Handle);
        opener.Start();
        opener.Join();
        int first, second;
        Equal(KorvaneResult.Ok, KorvaneNative.I2CReadDigital(handle, out first, out second), "the dropped device is open");
        GC.Collect();
        GC.WaitForPendingFinalizers();
        Equal(KorvaneResult.InvalidHandle, KorvaneNative.I2CReadDigital(handle, out first, out second),
              "the handle after the finalizer ran");
    }
}
