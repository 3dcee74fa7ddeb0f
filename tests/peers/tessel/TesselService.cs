// A Tessel server for tests, on Mono's WCF: NetTcpBinding without security at
// the three service paths the client uses, the operations GetBlockData, GetPlc
// and GetPlcAddresses with the contracts' namespaces and actions, and the
// reliable-session messages (CreateSequence, TerminateSequence, acknowledgements)
// answered by the service itself, since Mono's binding has no reliable session.
//   mono TesselService.exe <port> [block-count]
// Prints "ready <port>" once listening; stops at end of standard input.
using System;
using System.Collections.Generic;
using System.Globalization;
using System.ServiceModel;
using System.ServiceModel.Channels;
using System.ServiceModel.Description;
using System.ServiceModel.Dispatcher;
using System.Threading;
using System.Xml;

static class Names {
  public const string Rm = "http://schemas.xmlsoap.org/ws/2005/02/rm";
  public const string BlockNs = "Harth.Tessel.Ios.CI.BL.BlockAlgoManager.M1.N1";
  public const string PlcNs = "Harth.Tessel.Modicon.CP.DA.Plc.M1.N1";
  public const string AddrNs = "Harth.Tessel.Modicon.CP.DA.Addresses.M1.N1";
  public const string Arrays = "http://schemas.microsoft.com/2003/10/Serialization/Arrays";
  public const string FaultEntity = "ffffffff-ffff-ffff-ffff-ffffffffffff";
}

// The sequences this service created, each with the offered sequence that
// numbers its replies.
class Rm {
  public static Dictionary<string, string> Offers = new Dictionary<string, string>();
  public static Dictionary<string, long> Numbers = new Dictionary<string, long>();
}

class XmlBody : BodyWriter {
  readonly Action<XmlDictionaryWriter> write;
  public XmlBody(Action<XmlDictionaryWriter> write) : base(true) { this.write = write; }
  protected override void OnWriteBodyContents(XmlDictionaryWriter w) { write(w); }
}

[ServiceContract(Namespace = Names.BlockNs, Name = "IBlockAlgoManager")]
interface IBlockAlgoManager {
  [OperationContract(Action = Names.BlockNs + "/IBlockAlgoManager/GetBlockData", ReplyAction = "*")]
  Message GetBlockData(Message request);
  [OperationContract(Action = "*", ReplyAction = "*")]
  Message Control(Message request);
  [OperationContract(IsOneWay = true, Action = Names.Rm + "/SequenceAcknowledgement")]
  void Acknowledged(Message acknowledgement);
}

[ServiceContract(Namespace = Names.PlcNs, Name = "IPlc")]
interface IPlc {
  [OperationContract(Action = Names.PlcNs + "/IPlc/GetPlc", ReplyAction = "*")]
  Message GetPlc(Message request);
  [OperationContract(Action = "*", ReplyAction = "*")]
  Message Control(Message request);
  [OperationContract(IsOneWay = true, Action = Names.Rm + "/SequenceAcknowledgement")]
  void Acknowledged(Message acknowledgement);
}

[ServiceContract(Namespace = Names.AddrNs, Name = "IAddresses")]
interface IAddresses {
  [OperationContract(Action = Names.AddrNs + "/IAddresses/GetPlcAddresses", ReplyAction = "*")]
  Message GetPlcAddresses(Message request);
  [OperationContract(Action = "*", ReplyAction = "*")]
  Message Control(Message request);
  [OperationContract(IsOneWay = true, Action = Names.Rm + "/SequenceAcknowledgement")]
  void Acknowledged(Message acknowledgement);
}

// Marks the r:Sequence header understood and numbers the replies in the offered sequence.
class SequenceInspector : IDispatchMessageInspector, IEndpointBehavior {
  public object AfterReceiveRequest(ref Message request, IClientChannel channel, InstanceContext ctx) {
    int i = request.Headers.FindHeader("Sequence", Names.Rm);
    if (i < 0) return null;
    // Mono checks no mustUnderstand header and has no UnderstoodHeaders to mark it in.
    var r = request.Headers.GetReaderAtHeader(i);
    string id = null;
    while (r.Read()) {
      if (r.NodeType == XmlNodeType.Element && r.LocalName == "Identifier") { id = r.ReadElementContentAsString(); break; }
    }
    return id;
  }
  public void BeforeSendReply(ref Message reply, object state) {
    if (reply == null || state == null) return;
    string offer;
    lock (Rm.Offers) {
      if (!Rm.Offers.TryGetValue((string) state, out offer)) return;
      if (reply.Headers.Action != null && reply.Headers.Action.EndsWith("/CreateSequenceResponse")) return;
      if (reply.Headers.Action != null && reply.Headers.Action.EndsWith("/SequenceAcknowledgement")) return;
      if (reply.IsFault) return;
      long n;
      Rm.Numbers.TryGetValue(offer, out n);
      n++;
      Rm.Numbers[offer] = n;
      reply.Headers.Add(new SequenceHeader(offer, n));
    }
  }
  public void AddBindingParameters(ServiceEndpoint e, BindingParameterCollection p) {}
  public void ApplyClientBehavior(ServiceEndpoint e, ClientRuntime r) {}
  public void ApplyDispatchBehavior(ServiceEndpoint e, EndpointDispatcher d) { d.DispatchRuntime.MessageInspectors.Add(this); }
  public void Validate(ServiceEndpoint e) {}
}

class SequenceHeader : MessageHeader {
  readonly string id;
  readonly long number;
  public SequenceHeader(string id, long number) { this.id = id; this.number = number; }
  public override string Name { get { return "Sequence"; } }
  public override string Namespace { get { return Names.Rm; } }
  public override bool MustUnderstand { get { return true; } }
  protected override void OnWriteHeaderContents(XmlDictionaryWriter w, MessageVersion v) {
    w.WriteElementString("r", "Identifier", Names.Rm, id);
    w.WriteElementString("r", "MessageNumber", Names.Rm, number.ToString(CultureInfo.InvariantCulture));
  }
}

[ServiceBehavior(InstanceContextMode = InstanceContextMode.Single, ConcurrencyMode = ConcurrencyMode.Multiple,
                 AddressFilterMode = AddressFilterMode.Any)]
class TesselService : IBlockAlgoManager, IPlc, IAddresses {
  readonly int blockCount;
  public TesselService(int blockCount) { this.blockCount = blockCount; }

  public Message Control(Message request) {
    string action = request.Headers.Action ?? "";
    var version = request.Version;
    if (action == Names.Rm + "/CreateSequence") {
      var r = request.GetReaderAtBodyContents();
      string offer = null;
      while (r.Read()) {
        if (r.NodeType == XmlNodeType.Element && r.LocalName == "Identifier") { offer = r.ReadElementContentAsString(); break; }
      }
      string id = "urn:uuid:" + Guid.NewGuid().ToString();
      lock (Rm.Offers) { if (offer != null) Rm.Offers[id] = offer; }
      return Message.CreateMessage(version, Names.Rm + "/CreateSequenceResponse", new XmlBody(w => {
        w.WriteStartElement("CreateSequenceResponse", Names.Rm);
        w.WriteElementString("Identifier", Names.Rm, id);
        if (offer != null) {
          w.WriteStartElement("Accept", Names.Rm);
          w.WriteStartElement("AcksTo", Names.Rm);
          w.WriteElementString("Address", "http://www.w3.org/2005/08/addressing", "http://www.w3.org/2005/08/addressing/anonymous");
          w.WriteEndElement();
          w.WriteEndElement();
        }
        w.WriteEndElement();
      }));
    }
    if (action == Names.Rm + "/TerminateSequence") {
      return Message.CreateMessage(version, Names.Rm + "/TerminateSequence", new XmlBody(w => {
        w.WriteStartElement("TerminateSequence", Names.Rm);
        w.WriteElementString("Identifier", Names.Rm, "");
        w.WriteEndElement();
      }));
    }
    // Acknowledgements and anything else: answered by an acknowledgement the client skips.
    return Message.CreateMessage(version, Names.Rm + "/SequenceAcknowledgement");
  }

  // Acknowledgements of the replies need no answer.
  public void Acknowledged(Message acknowledgement) {}

  // Each entity's block: a few parameters of every data type, named after the entity.
  public Message GetBlockData(Message request) {
    var r = request.GetReaderAtBodyContents();
    var ids = new List<string>();
    while (r.Read()) {
      if (r.NodeType == XmlNodeType.Element && r.LocalName == "entityId") ids.Add(r.ReadElementContentAsString());
    }
    foreach (var id in ids)
      if (id == Names.FaultEntity)
        return Message.CreateMessage(request.Version,
            MessageFault.CreateFault(FaultCode.CreateReceiverFaultCode("EntityRefused", Names.BlockNs),
                                     new FaultReason("entity refused by the test service")),
            "http://www.w3.org/2005/08/addressing/soap/fault");
    return Message.CreateMessage(request.Version, Names.BlockNs + "/IBlockAlgoManager/GetBlockDataResponse", new XmlBody(w => {
      w.WriteStartElement("GetBlockDataResponse", Names.BlockNs);
      w.WriteStartElement("GetBlockDataResult", Names.BlockNs);
      w.WriteAttributeString("xmlns", "b", null, "Harth.Tessel.Ios.CI.M1");
      foreach (var id in ids) {
        w.WriteStartElement("BlockAlgInValues", "Harth.Tessel.Ios.CI.M1");
        w.WriteElementString("EntityId", "Harth.Tessel.Ios.CI.M1", id);
        w.WriteElementString("IOSystem", "Harth.Tessel.Ios.CI.M1", "TESSEL");
        w.WriteStartElement("BlockInValues", "Harth.Tessel.Ios.CI.M1");
        Entry(w, "Setpoint", "Double", "12.5", null, null, "2");
        Entry(w, "Running", "Binary", null, "1", null, "0");
        Entry(w, "Count", "Binary", null, "-3", null, null);
        Entry(w, "Label", "Text", null, null, "Pump " + id.Substring(0, 4), null);
        for (int i = 0; i < blockCount; i++)
          Entry(w, "P" + i.ToString("D4"), "Double", (i * 0.5).ToString(CultureInfo.InvariantCulture), null, null, "1");
        w.WriteEndElement();
        w.WriteEndElement();
      }
      w.WriteEndElement();
      w.WriteEndElement();
    }));
  }

  static void Entry(XmlDictionaryWriter w, string key, string type, string dbl, string bin, string text, string rights) {
    const string ns = "http://schemas.microsoft.com/2003/10/Serialization/Arrays";
    w.WriteStartElement("KeyValueOfstringContractValuex1Ab2C3d", ns);
    w.WriteElementString("Key", ns, key);
    w.WriteStartElement("Value", ns);
    w.WriteElementString("DataType", "Harth.Tessel.Ios.CI.M1", type);
    if (dbl != null) w.WriteElementString("DoubleValue", "Harth.Tessel.Ios.CI.M1", dbl);
    if (bin != null) w.WriteElementString("BinaryValue", "Harth.Tessel.Ios.CI.M1", bin);
    if (text != null) w.WriteElementString("TextValue", "Harth.Tessel.Ios.CI.M1", text);
    if (rights != null) w.WriteElementString("WriteRights", "Harth.Tessel.Ios.CI.M1", rights);
    w.WriteEndElement();
    w.WriteEndElement();
  }

  public Message GetPlc(Message request) {
    return Message.CreateMessage(request.Version, Names.PlcNs + "/IPlc/GetPlcResponse", new XmlBody(w => {
      const string d = "Harth.Tessel.Modicon.CP.DA.Plc.M1";
      w.WriteStartElement("GetPlcResponse", Names.PlcNs);
      w.WriteStartElement("GetPlcResult", Names.PlcNs);
      Plc(w, d, "Boiler house", "3", "10.0.0.3");
      Plc(w, d, "", "7", null);
      w.WriteStartElement("BEPlc", d);
      w.WriteElementString("Designation", d, "no number");
      w.WriteEndElement();
      w.WriteEndElement();
      w.WriteEndElement();
    }));
  }

  static void Plc(XmlDictionaryWriter w, string d, string name, string no, string ip) {
    w.WriteStartElement("BEPlc", d);
    w.WriteElementString("Active", d, "true");
    if (name.Length > 0) w.WriteElementString("Designation", d, name);
    if (ip != null) w.WriteElementString("IPAddressA", d, ip);
    w.WriteElementString("PLCId", d, "6f1c2a9e-0d3b-4c5e-8f7a-1b2c3d4e5f60");
    w.WriteElementString("PLCNo", d, no);
    w.WriteEndElement();
  }

  public Message GetPlcAddresses(Message request) {
    var r = request.GetReaderAtBodyContents();
    string plcNo = "";
    while (r.Read()) {
      if (r.NodeType == XmlNodeType.Element && r.LocalName == "int") { plcNo = r.ReadElementContentAsString(); break; }
    }
    return Message.CreateMessage(request.Version, Names.AddrNs + "/IAddresses/GetPlcAddressesResponse", new XmlBody(w => {
      const string d = "Harth.Tessel.Modicon.CP.DA.Addresses.M1";
      w.WriteStartElement("GetPlcAddressesResponse", Names.AddrNs);
      w.WriteStartElement("GetPlcAddressesResult", Names.AddrNs);
      w.WriteStartElement("KeyValueOfintPlcAddressesx1", Names.Arrays);
      w.WriteElementString("Key", Names.Arrays, plcNo);
      w.WriteStartElement("Value", Names.Arrays);
      w.WriteStartElement("Addresses", d);
      Address(w, d, "P1", "00000000-0000-0000-0000-0000000000a1", "%MW100", null);
      Address(w, d, "P2", "00000000-0000-0000-0000-0000000000a2", "400101", "32");
      Address(w, d, "P3", "00000000-0000-0000-0000-0000000000a3", "%Q3", null);
      Address(w, d, "Bad", "00000000-0000-0000-0000-0000000000a4", "400101.3", null);
      w.WriteEndElement();
      w.WriteEndElement();
      w.WriteEndElement();
      w.WriteEndElement();
      w.WriteEndElement();
    }));
  }

  static void Address(XmlDictionaryWriter w, string d, string point, string entity, string addr, string size) {
    w.WriteStartElement("KeyValueOfguidPlcAddressx1", Names.Arrays);
    w.WriteElementString("Key", Names.Arrays, entity);
    w.WriteStartElement("Value", Names.Arrays);
    w.WriteElementString("EntityId", d, entity);
    w.WriteStartElement("InputAddress", d);
    w.WriteElementString("Address", d, addr);
    if (size != null) w.WriteElementString("AddressConvertedSize", d, size);
    w.WriteEndElement();
    w.WriteElementString("IsAnalog", d, "true");
    w.WriteElementString("PlcNo", d, "3");
    w.WriteElementString("Pointcode", d, point);
    w.WriteEndElement();
    w.WriteEndElement();
  }
}

class Program {
  static int Main(string[] args) {
    int port = int.Parse(args[0]);
    int blockCount = args.Length > 1 ? int.Parse(args[1]) : 0;
    var binding = new NetTcpBinding(SecurityMode.None);
    binding.MaxReceivedMessageSize = 64 * 1024 * 1024;
    binding.ReaderQuotas = XmlDictionaryReaderQuotas.Max;
    var service = new TesselService(blockCount);
    var host = new ServiceHost(service);
    string root = "net.tcp://127.0.0.1:" + port + "/";
    var block = host.AddServiceEndpoint(typeof(IBlockAlgoManager), binding,
        root + "Harth.Tessel.Pnt.BL.SM.BlockAlgoManager.BlockAlgoSvc/Harth.Tessel.Pnt.CI.BL.BlockAlgoManager.M1.IBlockAlgoManager");
    var plc = host.AddServiceEndpoint(typeof(IPlc), binding,
        root + "Harth.Tessel.Modicon.DA.SD.Config.PlcSvc/Harth.Tessel.Modicon.CP.DA.Plc.M1.IPlc");
    var addr = host.AddServiceEndpoint(typeof(IAddresses), binding,
        root + "Harth.Tessel.Modicon.DA.SD.Config.AddressesSvc/Harth.Tessel.Modicon.CP.DA.Addresses.M1.IAddresses");
    var inspector = new SequenceInspector();
    foreach (var e in new[] { block, plc, addr }) e.Behaviors.Add(inspector);
    host.Open();
    Console.WriteLine("ready " + port);
    Console.Out.Flush();
    while (Console.ReadLine() != null) {}
    host.Close();
    return 0;
  }
}
