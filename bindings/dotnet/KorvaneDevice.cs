using System;
using System.Threading;

namespace Korvane
{
    /// <summary>The two 32-bit values of the gateway's digital lines. Which one holds the
    /// inputs and which the outputs is the gateway's definition.</summary>
    public struct DigitalLines
    {
        public readonly int First;
        public readonly int Second;

        public DigitalLines(int first, int second)
        {
            First = first;
            Second = second;
        }

        public override string ToString()
        {
            return string.Format("first 0x{0:X8}, second 0x{1:X8}", First, Second);
        }
    }

    /// <summary>What a command sequence delivered: the result bytes and the gateway's
    /// 16-bit reply value.</summary>
    public sealed class SequenceResult
    {
        public byte[] Data { get; private set; }
        public int ReplyValue { get; private set; }

        public SequenceResult(byte[] data, int replyValue)
        {
            Data = data;
            ReplyValue = replyValue;
        }
    }

    /// <summary>
    /// An open connection to a Korvane gateway: one device handle of the library.
    /// </summary>
    /// <remarks>
    /// <para>Slave addresses are passed on unchanged, in 8-bit form: 0xA0 for the 7-bit
    /// address 0x50. Every failure of the library raises <see cref="KorvaneException"/> with
    /// its result code and text; lengths the library would silently cut to 16 bits raise
    /// <see cref="ArgumentOutOfRangeException"/> first.</para>
    /// <para>Thread safety: any thread may call any method, and several threads may share
    /// one device; the library serves the requests of one handle one at a time, and calls
    /// on different devices run in parallel. <see cref="Dispose"/> waits for the calls
    /// already running on this device, then disconnects and releases the handle; a call
    /// made after that raises <see cref="KorvaneException"/> with
    /// <see cref="KorvaneResult.InvalidHandle"/> (0x900000), because the library never
    /// issues a closed handle number again.</para>
    /// </remarks>
    public sealed class KorvaneDevice : IDisposable
    {
        private const int MaxLength = 0xFFFF;

        private readonly int handle;
        // Counts the calls running on the handle, so that closing can wait for them: the
        // library keeps nothing alive for a call whose handle is closed under it.
        private readonly object gate = new object();
        private int running;
        private bool closing;
        private bool closed;

        /// <summary>
        /// Connects to TCP port 5000 + 100 * <paramref name="portIndex"/> (0 to 99) of
        /// <paramref name="host"/>, a name or a numeric IPv4 or IPv6 address, and configures
        /// the bus bit rate in bits per second (100 and 400 mean kHz).
        /// <paramref name="timeoutMs"/> bounds every wait of the device: connecting,
        /// sending and each reply.
        /// </summary>
        public KorvaneDevice(string host, int portIndex = 0, int bitRate = 100000, int timeoutMs = 1000)
        {
            if (host == null)
                throw new ArgumentNullException("host");
            if (portIndex < 0 || portIndex > 99)
                throw new ArgumentOutOfRangeException("portIndex", portIndex, "the port index runs from 0 to 99");
            int h;
            int code = KorvaneNative.I2COpenDeviceEx(out h, bitRate, portIndex, host, timeoutMs);
            if (code != KorvaneResult.Ok)
            {
                // Nothing is open, so there is nothing for the finalizer to close.
                GC.SuppressFinalize(this);
                throw new KorvaneException(code);
            }
            handle = h;
            Host = host;
            PortIndex = portIndex;
        }

        /// <summary>Closes the handle of a device that was never disposed.</summary>
        ~KorvaneDevice()
        {
            if (!closed)
                KorvaneNative.I2CCloseDevice(handle);
        }

        /// <summary>The host the device was opened on.</summary>
        public string Host { get; private set; }

        /// <summary>The port index the device was opened on (port 5000 + 100 * index).</summary>
        public int PortIndex { get; private set; }

        /// <summary>The library's device handle. It stays readable after closing; the
        /// library then refuses it with 0x900000.</summary>
        public int Handle
        {
            get { return handle; }
        }

        /// <summary>True once <see cref="Dispose"/> has closed the handle.</summary>
        public bool IsClosed
        {
            get { lock (gate) return closed; }
        }

        /// <summary>Disconnects from the gateway and releases the handle, after the calls
        /// running on it have returned. Closing again does nothing.</summary>
        public void Dispose()
        {
            lock (gate)
            {
                // A second Dispose returns once the first has closed the handle.
                while (closing)
                    Monitor.Wait(gate);
                if (closed)
                    return;
                closing = true;
                while (running > 0)
                    Monitor.Wait(gate);
            }
            // The close result is 0 whatever the disconnect handshake gave; there is nothing
            // a caller could do about a failure.
            KorvaneNative.I2CCloseDevice(handle);
            lock (gate)
            {
                closed = true;
                closing = false;
                Monitor.PulseAll(gate);
            }
            GC.SuppressFinalize(this);
        }

        /// <summary>The same as <see cref="Dispose"/>.</summary>
        public void Close()
        {
            Dispose();
        }

        private delegate int Operation(int handle);

        // Runs one library call on the handle; a call that starts while the device is
        // being closed waits until the close is done and then meets the closed handle.
        private int Run(Operation operation)
        {
            lock (gate)
            {
                while (closing)
                    Monitor.Wait(gate);
                running++;
            }
            try
            {
                return operation(handle);
            }
            finally
            {
                lock (gate)
                {
                    if (--running == 0)
                        Monitor.PulseAll(gate);
                }
            }
        }

        private void Call(Operation operation)
        {
            KorvaneException.Check(Run(operation));
        }

        private static void CheckLength(int length, string name)
        {
            if (length < 0 || length > MaxLength)
                throw new ArgumentOutOfRangeException(name, length, "the library carries lengths from 0 to 65535");
        }

        private static byte[] CheckData(byte[] data, string name)
        {
            if (data == null)
                throw new ArgumentNullException(name);
            CheckLength(data.Length, name + ".Length");
            return data;
        }

        // -- plain transfers ---------------------------------------------------------------

        /// <summary>Reads <paramref name="count"/> bytes from the slave at
        /// <paramref name="slaveAddress"/>. Bytes the gateway did not deliver are 0.</summary>
        public byte[] Read(int slaveAddress, int count)
        {
            CheckLength(count, "count");
            var buffer = new byte[count];
            Call(h => KorvaneNative.I2CRead(h, slaveAddress, buffer, count));
            return buffer;
        }

        /// <summary>Writes <paramref name="data"/> to the slave at
        /// <paramref name="slaveAddress"/>; returns the gateway's 16-bit reply value.</summary>
        public int Write(int slaveAddress, byte[] data)
        {
            CheckData(data, "data");
            int reply = 0;
            Call(h => KorvaneNative.I2CWrite(h, slaveAddress, data, data.Length, out reply));
            return reply;
        }

        /// <summary>Resets the gateway's I2C bus.</summary>
        public void Reset()
        {
            Call(KorvaneNative.I2CReset);
        }

        // -- serial EEPROMs ----------------------------------------------------------------

        /// <summary>
        /// Reads <paramref name="count"/> bytes of a serial EEPROM from
        /// <paramref name="offset"/>. <paramref name="chipSelect"/> is the state of the
        /// EEPROM's address pins; <paramref name="mode"/> bits 0-7 give the number of offset
        /// bits carried in the address bytes (up to 8: one address byte, more: two; 0 means
        /// 15 bits in two bytes), bits 8-10 how chip select and the offset bits above them
        /// enter the device address.
        /// </summary>
        public byte[] ReadEeprom(uint offset, int count, uint chipSelect = 0, int mode = 0)
        {
            CheckLength(count, "count");
            var buffer = new byte[count];
            Call(h => KorvaneNative.I2CReadEEProm(h, chipSelect, offset, buffer, count, mode));
            return buffer;
        }

        /// <summary>Writes <paramref name="data"/> to a serial EEPROM at
        /// <paramref name="offset"/>; addressing as <see cref="ReadEeprom"/>. The EEPROM may
        /// still be in its write cycle when the call returns.</summary>
        public void WriteEeprom(uint offset, byte[] data, uint chipSelect = 0, int mode = 0)
        {
            CheckData(data, "data");
            Call(h => KorvaneNative.I2CWriteEEProm(h, chipSelect, offset, data, data.Length, mode));
        }

        /// <summary>As <see cref="WriteEeprom"/>, and the gateway then polls the EEPROM for
        /// its acknowledge up to <paramref name="pollLimit"/> (0 to 65535; milliseconds on
        /// the gateway), so the next access can follow at once. A limit that runs out raises
        /// <see cref="KorvaneResult.I2CPollTimeout"/>.</summary>
        public void WriteEepromPollAck(uint offset, byte[] data, int pollLimit, uint chipSelect = 0, int mode = 0)
        {
            CheckData(data, "data");
            CheckLength(pollLimit, "pollLimit");
            Call(h => KorvaneNative.I2CWriteEEPromPollAck(h, chipSelect, offset, data, data.Length, mode, pollLimit));
        }

        // -- the gateway's own features ----------------------------------------------------

        /// <summary>Reads the gateway's digital lines.</summary>
        public DigitalLines ReadDigital()
        {
            int first = 0, second = 0;
            Call(h => KorvaneNative.I2CReadDigital(h, out first, out second));
            return new DigitalLines(first, second);
        }

        /// <summary>Sets the gateway's digital lines to <paramref name="value"/>.</summary>
        public void WriteDigital(int value)
        {
            Call(h => KorvaneNative.I2CWriteDigital(h, value));
        }

        /// <summary>The gateway's 20-byte device information record; byte 18 is the device
        /// kind (1 for I2C), the layout of the others is the gateway's.</summary>
        public byte[] GetDeviceInfo()
        {
            var record = new byte[KorvaneNative.DeviceInfoSize];
            Call(h => KorvaneNative.DeviceInfo(h, record));
            return record;
        }

        /// <summary>The gateway's status text, cut to <paramref name="size"/> - 1
        /// characters. The library reports no result code for this request: a failed one,
        /// or a closed device, gives an empty text.</summary>
        public string GetStatus(int size = 256)
        {
            if (size < 1)
                throw new ArgumentOutOfRangeException("size", size, "the buffer needs room for the terminating NUL");
            var buffer = new byte[size];
            int written = Run(h => KorvaneNative.DeviceStatus(h, buffer, size));
            return KorvaneText.Decode(buffer, written - 1);
        }

        // -- sequences and raw steps -------------------------------------------------------

        /// <summary>Runs a command sequence in the gateway; the result holds at most
        /// <paramref name="resultSize"/> bytes. The sequence bytes are the gateway's
        /// language and are passed on unchanged.</summary>
        public SequenceResult RunSequence(byte[] commands, int resultSize = 256)
        {
            CheckData(commands, "commands");
            CheckLength(resultSize, "resultSize");
            var result = new byte[resultSize];
            int count = 0, reply = 0;
            Call(h => KorvaneNative.I2CSequence(h, commands, commands.Length, result, resultSize, out count, out reply));
            Array.Resize(ref result, count);
            return new SequenceResult(result, reply);
        }

        /// <summary>Raw bus control: a start condition.</summary>
        public void RawStart()
        {
            Call(KorvaneNative.I2CRAWStart);
        }

        /// <summary>Raw bus control: sends the low bytes of <paramref name="first"/> and
        /// <paramref name="second"/>; their meaning (a byte and its flags) is the
        /// gateway's.</summary>
        public void RawSend(int first, int second = 0)
        {
            Call(h => KorvaneNative.I2CRAWSend(h, first, second));
        }

        /// <summary>Raw bus control: fetches one byte; the low byte of
        /// <paramref name="value"/> is passed to the gateway.</summary>
        public byte RawGet(int value = 0)
        {
            byte b = 0;
            Call(h => KorvaneNative.I2CRAWGet(h, value, out b));
            return b;
        }

        /// <summary>Raw bus control: a stop condition.</summary>
        public void RawStop()
        {
            Call(KorvaneNative.I2CRAWStop);
        }

        public override string ToString()
        {
            return string.Format("KorvaneDevice {0} port index {1}, {2}", Host, PortIndex,
                                 IsClosed ? "closed" : "handle " + handle);
        }
    }
}
