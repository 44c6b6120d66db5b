// The 20 exported C functions of the Korvane I2C library, declared for .NET.
//
// A 64-bit process loads KorvaneI2C64 (KorvaneI2C64.dll on Windows, libKorvaneI2C64.so on
// Linux: Korvane.dll.config maps the name to libKorvaneI2C64.so.1 for Mono), a 32-bit process
// KorvaneI2C (KorvaneI2C.dll, C calling convention). Both DLLs export the same plain names.
// KorvaneI2CVB6.dll is for Visual Basic 6 only and is not used here.

using System;
using System.Runtime.InteropServices;

namespace Korvane
{
    /// <summary>
    /// The library's 20 functions with the C signatures of KorvaneI2C.h, each forwarding to
    /// the library that fits the bitness of the process. Every function returns the library's
    /// result code (0 = success) unless its C declaration says otherwise.
    /// </summary>
    /// <remarks>
    /// These are the raw calls: buffers are passed as they are, so an array shorter than
    /// the length argument lets the library write past its end. <see cref="KorvaneDevice"/>
    /// sizes every buffer itself. Any thread may call any function; a handle must not be
    /// closed while another call on it is still running.
    /// </remarks>
    public static class KorvaneNative
    {
        /// <summary>Result code: success.</summary>
        public const int Ok = 0;
        /// <summary>Size of the record that <see cref="DeviceInfo"/> fills.</summary>
        public const int DeviceInfoSize = 20;

        // Not readonly: a test on a 64-bit machine runs the 32-bit declarations by clearing
        // it, with KorvaneI2C mapped to the 64-bit library (both use the C convention there).
        private static bool use64BitLibrary = IntPtr.Size == 8;

        /// <summary>True when the process runs as 64-bit and so uses KorvaneI2C64.</summary>
        public static bool Uses64BitLibrary
        {
            get { return use64BitLibrary; }
        }

        /// <summary>Base name of the library this process loads.</summary>
        public static string LibraryName
        {
            get { return Uses64BitLibrary ? Native64.Library : Native32.Library; }
        }

        public static int DLLInfo(byte[] buffer, int length)
        {
            return Uses64BitLibrary ? Native64.DLLInfo(buffer, length) : Native32.DLLInfo(buffer, length);
        }

        public static int DeviceInfo(int handle, byte[] record)
        {
            return Uses64BitLibrary ? Native64.DeviceInfo(handle, record) : Native32.DeviceInfo(handle, record);
        }

        public static int DeviceStatus(int handle, byte[] buffer, int size)
        {
            return Uses64BitLibrary ? Native64.DeviceStatus(handle, buffer, size)
                                    : Native32.DeviceStatus(handle, buffer, size);
        }

        public static int I2COpenDevice(out int handle, int bitRate, string host, int timeoutMs)
        {
            return Uses64BitLibrary ? Native64.I2COpenDevice(out handle, bitRate, host, timeoutMs)
                                    : Native32.I2COpenDevice(out handle, bitRate, host, timeoutMs);
        }

        public static int I2COpenDeviceEx(out int handle, int bitRate, int portIndex, string host, int timeoutMs)
        {
            return Uses64BitLibrary ? Native64.I2COpenDeviceEx(out handle, bitRate, portIndex, host, timeoutMs)
                                    : Native32.I2COpenDeviceEx(out handle, bitRate, portIndex, host, timeoutMs);
        }

        public static int I2CCloseDevice(int handle)
        {
            return Uses64BitLibrary ? Native64.I2CCloseDevice(handle) : Native32.I2CCloseDevice(handle);
        }

        public static int I2CWrite(int handle, int slaveAddress, byte[] buffer, int length, out int replyValue)
        {
            return Uses64BitLibrary ? Native64.I2CWrite(handle, slaveAddress, buffer, length, out replyValue)
                                    : Native32.I2CWrite(handle, slaveAddress, buffer, length, out replyValue);
        }

        public static int I2CRead(int handle, int slaveAddress, byte[] buffer, int length)
        {
            return Uses64BitLibrary ? Native64.I2CRead(handle, slaveAddress, buffer, length)
                                    : Native32.I2CRead(handle, slaveAddress, buffer, length);
        }

        public static int I2CReadEEProm(int handle, uint chipSelect, uint offset, byte[] buffer, int length, int mode)
        {
            return Uses64BitLibrary ? Native64.I2CReadEEProm(handle, chipSelect, offset, buffer, length, mode)
                                    : Native32.I2CReadEEProm(handle, chipSelect, offset, buffer, length, mode);
        }

        public static int I2CWriteEEProm(int handle, uint chipSelect, uint offset, byte[] buffer, int length, int mode)
        {
            return Uses64BitLibrary ? Native64.I2CWriteEEProm(handle, chipSelect, offset, buffer, length, mode)
                                    : Native32.I2CWriteEEProm(handle, chipSelect, offset, buffer, length, mode);
        }

        public static int I2CWriteEEPromPollAck(int handle, uint chipSelect, uint offset, byte[] buffer, int length,
                                                int mode, int pollLimit)
        {
            return Uses64BitLibrary
                ? Native64.I2CWriteEEPromPollAck(handle, chipSelect, offset, buffer, length, mode, pollLimit)
                : Native32.I2CWriteEEPromPollAck(handle, chipSelect, offset, buffer, length, mode, pollLimit);
        }

        public static int I2CReset(int handle)
        {
            return Uses64BitLibrary ? Native64.I2CReset(handle) : Native32.I2CReset(handle);
        }

        public static int I2CReadDigital(int handle, out int firstValue, out int secondValue)
        {
            return Uses64BitLibrary ? Native64.I2CReadDigital(handle, out firstValue, out secondValue)
                                    : Native32.I2CReadDigital(handle, out firstValue, out secondValue);
        }

        public static int I2CWriteDigital(int handle, int value)
        {
            return Uses64BitLibrary ? Native64.I2CWriteDigital(handle, value) : Native32.I2CWriteDigital(handle, value);
        }

        public static int I2CSequence(int handle, byte[] sequence, int sequenceLength, byte[] result, int resultSize,
                                      out int resultCount, out int replyValue)
        {
            return Uses64BitLibrary
                ? Native64.I2CSequence(handle, sequence, sequenceLength, result, resultSize, out resultCount, out replyValue)
                : Native32.I2CSequence(handle, sequence, sequenceLength, result, resultSize, out resultCount, out replyValue);
        }

        public static int I2CRAWStart(int handle)
        {
            return Uses64BitLibrary ? Native64.I2CRAWStart(handle) : Native32.I2CRAWStart(handle);
        }

        public static int I2CRAWSend(int handle, int firstValue, int secondValue)
        {
            return Uses64BitLibrary ? Native64.I2CRAWSend(handle, firstValue, secondValue)
                                    : Native32.I2CRAWSend(handle, firstValue, secondValue);
        }

        public static int I2CRAWGet(int handle, int value, out byte byteOut)
        {
            return Uses64BitLibrary ? Native64.I2CRAWGet(handle, value, out byteOut)
                                    : Native32.I2CRAWGet(handle, value, out byteOut);
        }

        public static int I2CRAWStop(int handle)
        {
            return Uses64BitLibrary ? Native64.I2CRAWStop(handle) : Native32.I2CRAWStop(handle);
        }

        public static int I2CErrorMessage(int code, byte[] buffer, int length)
        {
            return Uses64BitLibrary ? Native64.I2CErrorMessage(code, buffer, length)
                                    : Native32.I2CErrorMessage(code, buffer, length);
        }
    }

    // The two declaration sets differ only in the library name: a DllImport names its library
    // at compile time, so each bitness needs its own. Texts travel as byte arrays so that
    // their size is exactly what the length argument says; host names as NUL-terminated
    // single-byte strings. Arrays of bytes are pinned during the call, not copied.

    internal static class Native64
    {
        internal const string Library = "KorvaneI2C64";

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int DLLInfo([Out] byte[] buffer, int length);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int DeviceInfo(int handle, [Out] byte[] record);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int DeviceStatus(int handle, [Out] byte[] buffer, int size);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi, BestFitMapping = false)]
        internal static extern int I2COpenDevice(out int handle, int bitRate, [MarshalAs(UnmanagedType.LPStr)] string host,
                                                 int timeoutMs);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi, BestFitMapping = false)]
        internal static extern int I2COpenDeviceEx(out int handle, int bitRate, int portIndex,
                                                   [MarshalAs(UnmanagedType.LPStr)] string host, int timeoutMs);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int I2CCloseDevice(int handle);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int I2CWrite(int handle, int slaveAddress, [In] byte[] buffer, int length, out int replyValue);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int I2CRead(int handle, int slaveAddress, [Out] byte[] buffer, int length);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int I2CReadEEProm(int handle, uint chipSelect, uint offset, [Out] byte[] buffer, int length,
                                                 int mode);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int I2CWriteEEProm(int handle, uint chipSelect, uint offset, [In] byte[] buffer, int length,
                                                  int mode);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int I2CWriteEEPromPollAck(int handle, uint chipSelect, uint offset, [In] byte[] buffer,
                                                         int length, int mode, int pollLimit);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int I2CReset(int handle);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int I2CReadDigital(int handle, out int firstValue, out int secondValue);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int I2CWriteDigital(int handle, int value);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int I2CSequence(int handle, [In] byte[] sequence, int sequenceLength, [Out] byte[] result,
                                               int resultSize, out int resultCount, out int replyValue);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int I2CRAWStart(int handle);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int I2CRAWSend(int handle, int firstValue, int secondValue);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int I2CRAWGet(int handle, int value, out byte byteOut);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int I2CRAWStop(int handle);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int I2CErrorMessage(int code, [Out] byte[] buffer, int length);
    }

    internal static class Native32
    {
        internal const string Library = "KorvaneI2C";

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int DLLInfo([Out] byte[] buffer, int length);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int DeviceInfo(int handle, [Out] byte[] record);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int DeviceStatus(int handle, [Out] byte[] buffer, int size);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi, BestFitMapping = false)]
        internal static extern int I2COpenDevice(out int handle, int bitRate, [MarshalAs(UnmanagedType.LPStr)] string host,
                                                 int timeoutMs);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi, BestFitMapping = false)]
        internal static extern int I2COpenDeviceEx(out int handle, int bitRate, int portIndex,
                                                   [MarshalAs(UnmanagedType.LPStr)] string host, int timeoutMs);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int I2CCloseDevice(int handle);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int I2CWrite(int handle, int slaveAddress, [In] byte[] buffer, int length, out int replyValue);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int I2CRead(int handle, int slaveAddress, [Out] byte[] buffer, int length);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int I2CReadEEProm(int handle, uint chipSelect, uint offset, [Out] byte[] buffer, int length,
                                                 int mode);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int I2CWriteEEProm(int handle, uint chipSelect, uint offset, [In] byte[] buffer, int length,
                                                  int mode);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int I2CWriteEEPromPollAck(int handle, uint chipSelect, uint offset, [In] byte[] buffer,
                                                         int length, int mode, int pollLimit);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int I2CReset(int handle);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int I2CReadDigital(int handle, out int firstValue, out int secondValue);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int I2CWriteDigital(int handle, int value);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int I2CSequence(int handle, [In] byte[] sequence, int sequenceLength, [Out] byte[] result,
                                               int resultSize, out int resultCount, out int replyValue);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int I2CRAWStart(int handle);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int I2CRAWSend(int handle, int firstValue, int secondValue);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int I2CRAWGet(int handle, int value, out byte byteOut);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int I2CRAWStop(int handle);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int I2CErrorMessage(int code, [Out] byte[] buffer, int length);
    }
}
